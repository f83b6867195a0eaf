// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "StateStore.h"
#include "SwitchTestSupport.h"
#include "Switching.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

#include <random>

using namespace routerkeeper::powerswitch;
using switchtest::TempDir;

namespace {

// Checks how a device's last command and fail-safe duty are kept on disk and acted on. A
// DeviceState goes through its text form, StateStore writes and reads that text as one file per
// device in its folder, and DeviceLock makes processes take turns on a device. The storage tests
// each work in a temporary folder of their own, and those about blocking or sudden death fork a
// child that answers by exit code or by a byte in a pipe. The fail-safe tests need no files: they
// encode and decode a job in memory and compare its token with the one in a state.
TEST(DeviceStateText, RoundTrips) {
    // The values are in field order: serial, lastSent, lastAttempt, lastAttemptOk, failsafe. The
    // last one has a serial beyond 32 bits and a failsafe of 2^62 - 1, so narrowing either to an
    // int would show up here.
    for (const DeviceState state :
         {DeviceState{}, DeviceState{1, 1, 1, true, 0}, DeviceState{42, 2, 1, false, 7},
          DeviceState{9000000000LL, 0, 2, true, 4611686018427387903LL}}) {
        const auto parsed = parseDeviceState(formatDeviceState(state));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->serial, state.serial);
        EXPECT_EQ(parsed->lastSent, state.lastSent);
        EXPECT_EQ(parsed->lastAttempt, state.lastAttempt);
        EXPECT_EQ(parsed->lastAttemptOk, state.lastAttemptOk);
        EXPECT_EQ(parsed->failsafe, state.failsafe);
    }
}

// A torn write leaves a prefix of the text; none may pass for a state.
TEST(DeviceStateText, EveryTruncationIsRejected) {
    const std::string text = formatDeviceState(DeviceState{12, 2, 2, true});
    // The loop stops one short of the full length, so the longest prefix tried lacks just the
    // final character and must still be refused.
    for (std::size_t length = 0; length < text.size(); ++length)
        EXPECT_FALSE(parseDeviceState(text.substr(0, length))) << length;
}

TEST(DeviceStateText, RejectsValuesOutOfRangeAndStrangeLines) {
    // Gives serial 3, last_sent 1, last_attempt 1, last_attempt_ok 1 and failsafe 0, the values
    // that the left-hand strings below look for.
    const std::string good = formatDeviceState(DeviceState{3, 1, 1, true});
    // Each pair turns the good text into one with a single defect: a value out of range, a
    // trailing space, a repeated or unknown key, or a line after the end marker. Both last_sent =
    // 3 and last_sent = -1 must fail, since 0, 1 and 2 are the values that round-trip above.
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
        {"failsafe = 0", "failsafe = -5"},
    };
    for (const auto& [from, to] : edits) {
        std::string text = good;
        // Replaces the first match. If the format changes and a left-hand string is no longer
        // found, find gives npos and replace throws out_of_range, so an outdated edit cannot pass
        // unnoticed.
        text.replace(text.find(from), from.size(), to);
        EXPECT_FALSE(parseDeviceState(text)) << text;
    }
}

// Files written before the fail-safe was named in them keep their last command across an upgrade.
TEST(DeviceStateText, ReadsTheEarlierFormatWithNoFailsafeOwed) {
    std::string text = formatDeviceState(DeviceState{8, 2, 2, true, 5});
    // Removes the whole line with its newline, leaving no blank line behind. The state was made
    // with failsafe 5, so the 0 expected below can come only from the default for an absent line.
    text.erase(text.find("failsafe = 5\n"), std::string_view("failsafe = 5\n").size());
    const auto parsed = parseDeviceState(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->serial, 8);
    EXPECT_EQ(parsed->lastSent, 2);
    EXPECT_EQ(parsed->failsafe, 0);
}

// The store starts on a folder that does not exist, nor do its parents: reading gives nothing, and
// the first write has to create the whole path.
TEST(StateStore, WritesReadsAndKeepsDevicesApart) {
    TempDir dir;
    const StateStore store(dir.file("nested/state/routerkeeper"));
    EXPECT_FALSE(store.read(1));
    ASSERT_TRUE(store.write(1, DeviceState{5, 2, 2, true}));
    ASSERT_TRUE(store.write(2, DeviceState{1, 1, 1, true}));
    EXPECT_EQ(store.read(1)->lastSent, 2);
    EXPECT_EQ(store.read(2)->lastSent, 1);
    // A finished write leaves no temporary file next to the state.
    EXPECT_FALSE(switchtest::fileExists(store.statePath(1) + ".tmp"));
    // The mask keeps just the permission bits, which must be exactly 0700. The folder check tested
    // further down refuses a folder with mode 0777.
    EXPECT_EQ(std::filesystem::status(dir.file("nested/state/routerkeeper")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(StateStore, AnUnusableDirectoryFailsTheWrite) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so the store's folder cannot be
    // created and the write has to report failure.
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
    // With XDG_STATE_HOME out of the way, the folder is derived from HOME by adding .local/state,
    // the default of the XDG base directory convention.
    switchtest::ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
    switchtest::ScopedEnv home("HOME", dir.file("home"));
    EXPECT_EQ(StateStore::forUser().directory(), dir.file("home/.local/state/routerkeeper"));
}

// A writer is killed at random moments while it rewrites the state as fast as it can; whatever
// moment it dies at, the file must hold a complete state, and never an older one than before.
TEST(StateStore, KillingAWriterAtAnyMomentLeavesAValidFile) {
    TempDir dir;
    const StateStore store(dir.file("routerkeeper"));
    // Gives every writer a state to start from: the child dereferences its read without a check,
    // and a writer killed before its first write must still leave a readable file.
    ASSERT_TRUE(store.write(3, DeviceState{0, 0, 0, false}));
    // A fixed seed repeats the same series of delays on each run, though the point the writer has
    // reached when it is killed still varies.
    std::mt19937 random(20261216);
    long long lastSeen = 0;
    // Counts the rounds in which the serial grew. It must end above 40 / 4 = 10, so at least 11
    // writers have to get a write through.
    int advanced = 0;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Continues from the serial on disk, so the numbers rise across rounds and an older
            // state coming back can be told from a newer one.
            DeviceState state = *store.read(3);
            for (;;) {
                // Taken afresh on each pass and released at its end. The kill can land while it is
                // held, and the next round's writer must still be able to get it.
                DeviceLock lock(store, 3, std::chrono::seconds(30));
                ++state.serial;
                // Alternates between the two commands and stays in the accepted range: serial 7
                // gives 2, serial 8 gives 1.
                state.lastSent = state.lastAttempt = 1 + static_cast<int>(state.serial % 2);
                state.lastAttemptOk = true;
                store.write(3, state);
            }
        }
        // Waits between 0 and 29.999 ms, so some writers die while starting up and others in the
        // middle of a run of writes.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(writer, SIGKILL);
        int status = 0;
        // Waiting for the child first ensures that it is gone and can no longer change the file
        // while it is being read.
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        const auto state = store.read(3);
        ASSERT_TRUE(state) << "round " << round << ":\n"
                           << switchtest::readFile(store.statePath(3));
        // Equality is allowed, because a writer may die before it has replaced the file even once.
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
        // Taken before the byte is sent, so once the parent has read that byte the holder's
        // attempt is over. The exit code later tells whether it really had the lock.
        DeviceLock lock(store, 9, std::chrono::seconds(30));
        ::write(ready[1], "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::_exit(lock.held() ? 0 : 1);
    }
    char byte = 0;
    // Blocks until the holder has signalled; without it the parent could take the lock first and
    // measure no wait at all.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto before = std::chrono::steady_clock::now();
    {
        DeviceLock lock(store, 9, std::chrono::seconds(30));
        EXPECT_TRUE(lock.held());
    }
    // The holder sleeps 700 ms after its signal, but the clock starts only once the parent has
    // read the byte. Asking for 400 ms leaves 300 ms for scheduling delays.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
    DeviceLock other(store, 10, std::chrono::seconds(30)); // another device is not held up
    EXPECT_TRUE(other.held());
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A holder that never lets go (stopped, or another program) makes the wait fail after the
// patience given, instead of freezing the caller.
TEST(DeviceLock, GivesUpAfterItsPatience) {
    TempDir dir;
    const StateStore store(dir.file("routerkeeper"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        DeviceLock lock(store, 4, std::chrono::seconds(30));
        ::write(ready[1], "x", 1);
        // Outlasts both the 400 ms patience and the 5 s upper bound, so a lock obtained in that
        // time could not come from the holder finishing normally.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto before = std::chrono::steady_clock::now();
    DeviceLock lock(store, 4, std::chrono::milliseconds(400));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(lock.held());
    // Tells a wait that ran out from a lock refused at once; the planted-file test below relies on
    // this difference.
    EXPECT_TRUE(lock.timedOut());
    EXPECT_NE(lock.problem().find("held its lock"), std::string::npos) << lock.problem();
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_LT(waited, std::chrono::seconds(5));
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    DeviceLock after(store, 4, std::chrono::seconds(5)); // free again once the holder is gone
    EXPECT_TRUE(after.held());
    ::close(ready[0]);
    ::close(ready[1]);
}

// Whatever another user or program planted in the state folder is refused: never written
// through, never read from or waited on. Each case gives the file it plants and a part of the
// expected reason.
struct PlantedCase {
    const char* label;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing; all they need comes in as the two paths.
    void (*plant)(const std::string& folder, const std::string& victim);
    // Looked for as a part of the message, and only for the operations marked as refused. It is
    // empty for the case that refuses nothing.
    const char* reason;
    bool readRefused;  // reading the state gives nothing and says why
    bool writeRefused; // writing it fails (else it succeeds and leaves the victim alone)
    bool lockRefused;
};

constexpr uid_t otherUser = 65534; // nobody

// The cases plant files for device 1 only, under the names the store and the lock use. A bad state
// file stops reading and writing but not locking, and a bad lock file does the reverse. A link at
// the temporary name stops nothing: the write must succeed without touching the link's target.
const PlantedCase plantedCases[] = {
    {"state file is a link",
     [](const std::string& folder, const std::string& victim) {
         ::symlink(victim.c_str(), (folder + "/device-1.state").c_str());
     },
     "symbolic link", true, true, false},
    {"temporary file is a link",
     [](const std::string& folder, const std::string& victim) {
         ::symlink(victim.c_str(), (folder + "/device-1.state.tmp").c_str());
     },
     "", false, false, false},
    {"lock is a link",
     [](const std::string& folder, const std::string& victim) {
         ::symlink(victim.c_str(), (folder + "/device-1.lock").c_str());
     },
     "symbolic link", false, false, true},
    {"lock is a dangling link",
     [](const std::string& folder, const std::string& victim) {
         ::symlink((victim + ".new").c_str(), (folder + "/device-1.lock").c_str());
     },
     "symbolic link", false, false, true},
    {"state file is a FIFO",
     [](const std::string& folder, const std::string&) {
         ::mkfifo((folder + "/device-1.state").c_str(), 0600);
     },
     "not a regular file", true, true, false},
    {"state file is a folder",
     [](const std::string& folder, const std::string&) {
         ::mkdir((folder + "/device-1.state").c_str(), 0700);
     },
     "not a regular file", true, true, false},
    {"state file of another user",
     [](const std::string& folder, const std::string&) {
         // The text is a valid state, so a refusal can come only from the file's owner and not
         // from parsing.
         const std::string path = folder + "/device-1.state";
         switchtest::writeFile(path, formatDeviceState(DeviceState{5, 1, 1, true, 0}));
         ::chown(path.c_str(), otherUser, otherUser);
     },
     "another user", true, true, false},
    {"lock of another user",
     [](const std::string& folder, const std::string&) {
         const std::string path = folder + "/device-1.lock";
         switchtest::writeFile(path, "");
         ::chown(path.c_str(), otherUser, otherUser);
     },
     "another user", false, false, true},
};

TEST(StateStore, RefusesWhatIsPlantedInItsFolder) {
    for (const PlantedCase& c : plantedCases) {
        TempDir dir;
        const std::string folder = dir.file("routerkeeper");
        const std::string victim = dir.file("victim");
        switchtest::writeFile(victim, "precious\n");
        // The folder itself is made private and belongs to the caller, so it gives no cause for
        // refusal and the planted file alone decides the outcome.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        c.plant(folder, victim);
        const StateStore store(folder);
        // In a child with a time limit: a FIFO would block a plain open for ever.
        const int code = switchtest::runInChildWithin(std::chrono::seconds(10), [&] {
            std::string readWhy;
            std::string writeWhy;
            const bool read = store.read(1, &readWhy).has_value();
            const bool wrote = store.write(1, DeviceState{9, 2, 2, true, 0}, &writeWhy);
            // Two seconds of patience stay well inside the child's ten, so a lock that wrongly
            // waits is reported as bit 4 and not as a blocked child.
            const DeviceLock lock(store, 1, std::chrono::seconds(2));
            // One bit for each operation, so that a single exit code can name several failures: 6
            // means that both the write and the lock went wrong.
            int wrong = 0;
            if (c.readRefused && (read || readWhy.find(c.reason) == std::string::npos))
                wrong |= 1;
            // Equality is the failure here: a refusal was expected but the write succeeded (true,
            // true), or success was expected but it failed (false, false). The lock check below
            // works the same way.
            if (c.writeRefused == wrote ||
                (c.writeRefused && writeWhy.find(c.reason) == std::string::npos))
                wrong |= 2;
            // A timeout counts as wrong even where a refusal is expected, since a planted lock has
            // to be turned down at once and not waited on.
            if (c.lockRefused == lock.held() || lock.timedOut() ||
                (c.lockRefused && lock.problem().find(c.reason) == std::string::npos))
                wrong |= 4;
            return wrong;
        });
        EXPECT_EQ(code, 0) << c.label << " (1: read, 2: write, 4: lock; -1: blocked)";
        EXPECT_EQ(switchtest::readFile(victim), "precious\n") << c.label;
        // This is the target of the dangling link; opening the lock through that link with file
        // creation on would have made it.
        EXPECT_FALSE(switchtest::fileExists(victim + ".new")) << c.label;
    }
}

TEST(StateStore, RefusesAFolderThatIsALinkOrNotItsOwn) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("linked").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("foreign").c_str(), 0700), 0);
    // On Linux, giving a folder to another user takes root or CAP_CHOWN; without it this assertion
    // ends the test here.
    ASSERT_EQ(::chown(dir.file("foreign").c_str(), otherUser, otherUser), 0);
    ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0777), 0);
    // The umask cuts the mode passed to mkdir, for example 0777 to 0755 with a umask of 022, so
    // the open permissions have to be set again explicitly.
    ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0777), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"linked", "not a folder"}, {"foreign", "another user"}, {"shared", "other users"}};
    for (const auto& [name, reason] : cases) {
        const StateStore store(dir.file(name));
        std::string why;
        EXPECT_FALSE(store.write(1, DeviceState{}, &why)) << name;
        EXPECT_NE(why.find(reason), std::string::npos) << name << ": " << why;
        // The lock file lives in the same folder, so locking must be refused on the same grounds
        // as writing.
        EXPECT_FALSE(DeviceLock(store, 1, std::chrono::seconds(1)).held()) << name;
    }
    // Shows that the write through the linked folder did not land in the folder behind the link.
    EXPECT_FALSE(switchtest::fileExists(dir.file("elsewhere/device-1.state")));
}

// Uses values that are easily damaged on the way: the largest 32-bit id, a name with a tab and
// quotes, an empty argument in the middle of the command, and a token of 2^62 - 1.
TEST(FailsafeJob, RoundTripsEveryField) {
    FailsafeJob job;
    job.device.id = 2147483647;
    job.device.name = "ROUTERN \t\"x\"";
    job.device.onCommand = {"/usr/bin/curl", "-u", "admin:secret", "", "http://plug/on"};
    job.device.timeoutSeconds = 3600;
    job.device.failsafeOnAfterSeconds = 86400;
    job.token = 4611686018427387903LL;
    job.stateDirectory = "/home/u/.local/state/routerkeeper";
    std::string why;
    const auto decoded = decodeFailsafeJob(encodeFailsafeJob(job), &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(decoded->device.id, job.device.id);
    EXPECT_EQ(decoded->device.name, job.device.name);
    // Compares the whole list, so an empty argument that was dropped or merged with its neighbour
    // would show.
    EXPECT_EQ(decoded->device.onCommand, job.device.onCommand);
    EXPECT_EQ(decoded->device.timeoutSeconds, job.device.timeoutSeconds);
    EXPECT_EQ(decoded->device.failsafeOnAfterSeconds, job.device.failsafeOnAfterSeconds);
    EXPECT_EQ(decoded->token, job.token);
    EXPECT_EQ(decoded->stateDirectory, job.stateDirectory);

    job.device.onCommand.clear(); // a device that only records its commands
    ASSERT_TRUE(decodeFailsafeJob(encodeFailsafeJob(job), &why)) << why;
}

TEST(FailsafeJob, RefusesWhatItDidNotMakeOrCouldNotRunSafely) {
    FailsafeJob good;
    good.device.id = 2;
    good.device.onCommand = {"/bin/true"};
    good.device.failsafeOnAfterSeconds = 60;
    good.token = 99;
    good.stateDirectory = "/state";
    const std::string text = encodeFailsafeJob(good);
    // Works on a copy and changes the first match only, so each case differs from the encoded job
    // in one place.
    const auto edited = [&text](std::string_view from, std::string_view to) {
        std::string copy = text;
        const std::size_t at = copy.find(from);
        return copy.replace(at, from.size(), to);
    };
    // A whole field of the job: the fields stand between NUL bytes.
    const auto field = [](const char* value) {
        // Built from a counted string because a literal that began with a NUL would read as empty.
        // The NUL on each side makes field("2") match the id as a whole and not a digit inside
        // another value.
        return std::string(1, '\0') + value + '\0';
    };
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"unended", text.substr(0, text.size() - 1)},
        {"other magic", edited("job/1", "job/2")},
        {"relative program", edited("/bin/true", "true")},
        {"relative state folder", edited("/state", "state")},
        {"zero delay", edited(field("60"), field("0"))},
        {"token zero", edited(field("99"), field("0"))},
        {"negative id", edited(field("2"), field("-2"))},
        {"truncated", text.substr(0, text.find("/state"))},
    };
    for (const auto& [label, candidate] : cases) {
        // Declared anew for each case, so a reason left by an earlier refusal cannot satisfy the
        // check below.
        std::string why;
        EXPECT_FALSE(decodeFailsafeJob(candidate, &why)) << label;
        EXPECT_FALSE(why.empty()) << label;
    }
}

struct FailsafeCase {
    const char* label = nullptr;
    // Empty stands for a device with no state to read, which must lead to switching on.
    std::optional<DeviceState> now;
    bool mustSwitchOn = false;
};

// The outcome follows from the failsafe value in the state: on if it equals the job's own token or
// there is no state, otherwise nothing. With token 1234, a failed on that leaves 1234 in place
// still switches on, while 0 after a successful on, or 777 from a later off, means that the duty
// has ended or passed to another.
TEST(FailsafeDecision, SwitchesOnWhileTheDutyIsItsOwnOrNoStateIsLeft) {
    constexpr long long mine = 1234;
    const FailsafeCase cases[] = {
        {"no state at all", std::nullopt, true},
        {"nothing since the off", DeviceState{10, 2, 2, true, mine}, true},
        {"the off itself failed", DeviceState{10, 1, 2, false, mine}, true},
        {"an on failed since", DeviceState{11, 2, 1, false, mine}, true},
        {"a later off refused before its guard", DeviceState{10, 2, 2, true, mine}, true},
        {"an on worked", DeviceState{11, 1, 1, true, 0}, false},
        {"a later off took the duty", DeviceState{11, 2, 2, true, 777}, false},
        {"its own guard was never saved", DeviceState{9, 2, 2, true, 555}, false},
    };
    for (const FailsafeCase& c : cases)
        EXPECT_EQ(failsafeMustSwitchOn(c.now, mine), c.mustSwitchOn) << c.label;
}

} // namespace
