// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// routerkeeper-failsafe run as the library runs it: its job on descriptor 3, nothing else.
#include "StateStore.h"
#include "SwitchTestSupport.h"
#include "Switching.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

using namespace routerkeeper::powerswitch;
using switchtest::TempDir;

namespace {

// Starts the helper with the given input on descriptor 3 (none when nullopt) and an empty
// environment, and gives the exit status of its first process and what it wrote to stderr.
switchtest::ProgramResult runHelper(const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& job, const TempDir& scratch) {
    int fds[2] = {-1, -1};
    if (job) {
        // The whole job is written before the helper exists to read it, so it must fit in the
        // pipe's buffer or the write would block. The write end is closed afterwards, which lets
        // the helper find the end of its input.
        if (::pipe(fds) != 0 ||
            ::write(fds[1], job->data(), job->size()) != static_cast<ssize_t>(job->size()))
            return {};
        ::close(fds[1]);
    }
    // A file needs nobody to drain it while the helper runs, and it is truncated at each start, so
    // every run shows only its own messages.
    const std::string errPath = scratch.file("helper.err");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    if (job)
        ::posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
    std::vector<std::string> argv{ROUTERKEEPER_FAILSAFE_HELPER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in argv, which must not change until the spawn is done.
    // The extra place is for the null pointer that ends the list.
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    pid_t pid = -1;
    switchtest::ProgramResult result;
    // Only the process started here is waited for; whatever it leaves running is for the test to
    // reap. If the spawn fails, the exit status keeps its initial value.
    if (::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), noEnvironment) == 0)
        result.exitStatus = switchtest::waitWithin(pid, std::chrono::seconds(30));
    ::posix_spawn_file_actions_destroy(&actions);
    if (job)
        ::close(fds[0]);
    result.err = switchtest::readFile(errPath);
    return result;
}

// As a subreaper, the test process adopts processes whose parent has exited, so the tests can wait
// for what the helper leaves behind. TearDown kills the rest before the folder they write to is
// removed with the fixture.
class FailsafeHelper : public testing::Test {
protected:
    static void SetUpTestSuite() { switchtest::becomeSubreaper(); }
    void TearDown() override { switchtest::killRemainingChildren(); }

    TempDir dir;
    std::string log = dir.file("switch.log");

    FailsafeJob job(long long token) const {
        FailsafeJob made;
        made.device.id = 4;
        made.device.name = "ROUTERN";
        // The shell takes the argument after the script as $0, so the log's path reaches the
        // command without being quoted inside it.
        made.device.onCommand = {"/bin/sh", "-c", "echo on >> \"$0\"", log};
        made.device.failsafeOnAfterSeconds = 1;
        made.token = token;
        made.stateDirectory = dir.file("state");
        return made;
    }
};

// With no environment at all (no HOME, no XDG_STATE_HOME, no configuration file), the helper
// switches on with the command and into the state folder of its job.
TEST_F(FailsafeHelper, TakesEverythingFromItsJob) {
    const StateStore store(dir.file("state"));
    // The last value is the token, 77 as in the job below, so the duty is still the one this
    // helper was given.
    ASSERT_TRUE(store.write(4, DeviceState{1, 2, 2, true, 77}));
    const switchtest::ProgramResult result =
        runHelper({"--job-fd", "3"}, encodeFailsafeJob(job(77)), dir);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The log and the state are looked at only after the remaining processes have finished, as the
    // on may come after the first process has exited.
    switchtest::reapChildrenWithin(std::chrono::seconds(30));
    EXPECT_EQ(switchtest::readFile(log), "on\n");
    const auto state = store.read(4);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastSent, PS_METHOD_TURNON);
    EXPECT_EQ(state->failsafe, 0);
}

// The stored token is 78 and the job's is 77. The helper still exits with 0: finding that the duty
// has passed on is a normal end, not an error.
TEST_F(FailsafeHelper, LeavesTheDeviceAloneWhenTheDutyIsAnotherOnes) {
    const StateStore store(dir.file("state"));
    ASSERT_TRUE(store.write(4, DeviceState{2, 2, 2, true, 78}));
    EXPECT_EQ(runHelper({"--job-fd", "3"}, encodeFailsafeJob(job(77)), dir).exitStatus, 0);
    // A missing log proves something only once no process is left that could still write it.
    switchtest::reapChildrenWithin(std::chrono::seconds(30));
    EXPECT_FALSE(switchtest::fileExists(log));
}

TEST_F(FailsafeHelper, RefusesAMissingOrBadJobAndRunsNothing) {
    FailsafeJob relative = job(5);
    // Differs from the good job only in naming its program "sh" instead of by an absolute path.
    relative.device.onCommand = {"sh", "-c", "echo on >> \"$0\"", log};
    const std::string good = encodeFailsafeJob(job(5));
    // No descriptor (nullopt) and a descriptor that ends at once (an empty string) are separate
    // cases. The garbage is given its length, 19, because the string would otherwise end at its
    // first zero byte.
    const std::tuple<const char*, std::vector<std::string>, std::optional<std::string>> cases[] = {
        {"no arguments", {}, good},
        {"no job descriptor", {"--job-fd", "3"}, std::nullopt},
        {"an empty job", {"--job-fd", "3"}, std::string()},
        {"garbage", {"--job-fd", "3"}, std::string("/bin/sh\0-c\0touch x\0", 19)},
        {"a relative program", {"--job-fd", "3"}, encodeFailsafeJob(relative)},
        {"standard input as the job", {"--job-fd", "0"}, good},
        {"extra arguments", {"--job-fd", "3", "/bin/sh"}, good},
        {"the old interface", {"--device", "4", "--serial", "1"}, good},
    };
    for (const auto& [label, arguments, input] : cases) {
        const switchtest::ProgramResult result = runHelper(arguments, input, dir);
        EXPECT_EQ(result.exitStatus, 2) << label;
        EXPECT_FALSE(result.err.empty()) << label;
    }
    // Three seconds outlast the job's delay of one, so an on started by mistake would have had
    // time to reach the log.
    switchtest::reapChildrenWithin(std::chrono::seconds(3));
    EXPECT_FALSE(switchtest::fileExists(log));
}

} // namespace
