#include "StateStore.h"
#include "SwitchTestSupport.h"
#include "Switching.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

#include <random>

using namespace routerkeeper::powerswitch;
using switchtest::TempDir;

namespace {

TEST(DeviceStateText, RoundTrips) {
    for (const DeviceState state :
         {DeviceState{}, DeviceState{1, 1, 1, true}, DeviceState{42, 2, 1, false},
          DeviceState{9000000000LL, 0, 2, true}}) {
        const auto parsed = parseDeviceState(formatDeviceState(state));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->serial, state.serial);
        EXPECT_EQ(parsed->lastSent, state.lastSent);
        EXPECT_EQ(parsed->lastAttempt, state.lastAttempt);
        EXPECT_EQ(parsed->lastAttemptOk, state.lastAttemptOk);
    }
}

// A torn write leaves a prefix of the text; none may pass for a state.
TEST(DeviceStateText, EveryTruncationIsRejected) {
    const std::string text = formatDeviceState(DeviceState{12, 2, 2, true});
    for (std::size_t length = 0; length < text.size(); ++length)
        EXPECT_FALSE(parseDeviceState(text.substr(0, length))) << length;
}

TEST(DeviceStateText, RejectsValuesOutOfRangeAndStrangeLines) {
    const std::string good = formatDeviceState(DeviceState{3, 1, 1, true});
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"last_sent = 1", "last_sent = 3"},
        {"last_sent = 1", "last_sent = -1"},
        {"last_attempt = 1", "last_attempt = x"},
        {"last_attempt_ok = 1", "last_attempt_ok = 2"},
        {"serial = 3", "serial = -3"},
        {"serial = 3", "serial = 3 "},
        {"end = 1", "end = 0"},
        {"serial = 3\n", "serial = 3\nserial = 4\n"},
        {"end = 1\n", "end = 1\nserial = 4\n"},
        {"serial = 3", "colour = 3"},
    };
    for (const auto& [from, to] : edits) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        EXPECT_FALSE(parseDeviceState(text)) << text;
    }
}

TEST(StateStore, WritesReadsAndKeepsDevicesApart) {
    TempDir dir;
    const StateStore store(dir.file("nested/state/routerkeeper"));
    EXPECT_FALSE(store.read(1));
    ASSERT_TRUE(store.write(1, DeviceState{5, 2, 2, true}));
    ASSERT_TRUE(store.write(2, DeviceState{1, 1, 1, true}));
    EXPECT_EQ(store.read(1)->lastSent, 2);
    EXPECT_EQ(store.read(2)->lastSent, 1);
    EXPECT_FALSE(switchtest::fileExists(store.statePath(1) + ".tmp"));
    EXPECT_EQ(std::filesystem::status(dir.file("nested/state/routerkeeper")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(StateStore, AnUnusableDirectoryFailsTheWrite) {
    TempDir dir;
    switchtest::writeFile(dir.file("plain-file"), "x");
    EXPECT_FALSE(StateStore(dir.file("plain-file/routerkeeper")).write(1, DeviceState{}));
    EXPECT_FALSE(StateStore(std::string()).write(1, DeviceState{}));
}

TEST(StateStore, ForUserFollowsXdgStateHomeAndHome) {
    TempDir dir;
    {
        switchtest::ScopedEnv state("XDG_STATE_HOME", dir.file("xdg"));
        EXPECT_EQ(StateStore::forUser().directory(), dir.file("xdg/routerkeeper"));
    }
    switchtest::ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
    switchtest::ScopedEnv home("HOME", dir.file("home"));
    EXPECT_EQ(StateStore::forUser().directory(), dir.file("home/.local/state/routerkeeper"));
}

// A writer is killed at random moments while it rewrites the state as fast as it can; whatever
// moment it dies at, the file must hold a complete state, and never an older one than before.
TEST(StateStore, KillingAWriterAtAnyMomentLeavesAValidFile) {
    TempDir dir;
    const StateStore store(dir.file("routerkeeper"));
    ASSERT_TRUE(store.write(3, DeviceState{0, 0, 0, false}));
    std::mt19937 random(20261216);
    long long lastSeen = 0;
    int advanced = 0;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            DeviceState state = *store.read(3);
            for (;;) {
                DeviceLock lock(store, 3);
                ++state.serial;
                state.lastSent = state.lastAttempt = 1 + static_cast<int>(state.serial % 2);
                state.lastAttemptOk = true;
                store.write(3, state);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        const auto state = store.read(3);
        ASSERT_TRUE(state) << "round " << round << ":\n"
                           << switchtest::readFile(store.statePath(3));
        EXPECT_GE(state->serial, lastSeen);
        if (state->serial > lastSeen)
            ++advanced;
        lastSeen = state->serial;
    }
    // The writers did write: the test would prove nothing if they had all died before that.
    EXPECT_GT(advanced, rounds / 4);
}

TEST(DeviceLock, SerialisesProcesses) {
    TempDir dir;
    const StateStore store(dir.file("routerkeeper"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        DeviceLock lock(store, 9);
        ::write(ready[1], "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::_exit(lock.held() ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto before = std::chrono::steady_clock::now();
    {
        DeviceLock lock(store, 9);
        EXPECT_TRUE(lock.held());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    DeviceLock other(store, 10); // another device is not held up
    EXPECT_TRUE(other.held());
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

struct FailsafeCase {
    const char* label = nullptr;
    std::optional<DeviceState> now;
    bool mustSwitchOn = false;
};

TEST(FailsafeDecision, SwitchesOnUnlessAWorkingOnOrALaterOffCame) {
    constexpr long long guarded = 10;
    const FailsafeCase cases[] = {
        {"no state at all", std::nullopt, true},
        {"nothing since the off", DeviceState{guarded, 2, 2, true}, true},
        {"the off itself failed", DeviceState{guarded, 1, 2, false}, true},
        {"an on worked", DeviceState{guarded + 1, 1, 1, true}, false},
        {"an on failed", DeviceState{guarded + 1, 2, 1, false}, true},
        {"two ons, the last failed", DeviceState{guarded + 2, 1, 1, false}, true},
        {"a later off", DeviceState{guarded + 1, 2, 2, true}, false},
        {"a later off that failed", DeviceState{guarded + 1, 2, 2, false}, false},
    };
    for (const FailsafeCase& c : cases)
        EXPECT_EQ(failsafeMustSwitchOn(c.now, guarded), c.mustSwitchOn) << c.label;
}

} // namespace
