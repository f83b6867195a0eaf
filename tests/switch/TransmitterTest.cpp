// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "Transmitter.h"
#include "SwitchTestSupport.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace routerkeeper::powerswitch;
using switchtest::TempDir;

namespace {

struct CommandCase {
    const char* label;
    std::vector<std::string> argv;
    int expected;
    const char* described; // how the system log tells the end of the command
};

TEST(Transmitter, GivesTheOutcomeOfTheCommand) {
    const CommandCase cases[] = {
        {"exit 0", {"/bin/true"}, PS_SUCCESS, "exit status 0"},
        {"exit 1", {"/bin/false"}, PS_ERROR_COMMAND_FAILED, "exit status 1"},
        {"exit 3 from a script",
         {"/bin/sh", "-c", "exit 3"},
         PS_ERROR_COMMAND_FAILED,
         "exit status 3"},
        {"no such program",
         {"/nonexistent/switcher"},
         PS_ERROR_SPAWN_FAILED,
         "not started: No such file or directory"},
        {"a directory", {"/"}, PS_ERROR_SPAWN_FAILED, "not started: Permission denied"},
        {"not on the search path",
         {"true"},
         PS_ERROR_SPAWN_FAILED,
         "not started: No such file or directory"},
        {"killed by a signal",
         {"/bin/sh", "-c", "kill -TERM $$"},
         PS_ERROR_COMMAND_SIGNALED,
         "ended by signal 15"},
        {"empty", {}, PS_ERROR_SPAWN_FAILED, "not started: No such file or directory"},
    };
    for (const CommandCase& c : cases) {
        const CommandOutcome outcome = runCommand(c.argv, 10);
        EXPECT_EQ(outcome.code, c.expected) << c.label;
        EXPECT_EQ(outcome.describe(), c.described) << c.label;
    }
}

bool goneOrZombie(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        const std::string stat = switchtest::readFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Whatever a command started in the background ends with it: when the command is over its time
// limit, and when it exits by itself leaving a child behind.
TEST(Transmitter, EndsTheCommandsProcessGroupWithTheCommand) {
    struct GroupCase {
        const char* label;
        const char* script; // starts a background sleep and writes its pid to "$0"
        int timeoutSeconds;
        int expected;
    };
    const GroupCase cases[] = {
        {"over the time limit", "/bin/sleep 60 & echo $! > \"$0\"; wait", 1, PS_ERROR_TIMEOUT},
        {"exits at once", "/bin/sleep 60 & echo $! > \"$0\"; exit 0", 10, PS_SUCCESS},
        {"fails at once", "/bin/sleep 60 & echo $! > \"$0\"; exit 2", 10, PS_ERROR_COMMAND_FAILED},
        {"its child ignores the usual signals to end",
         "trap '' HUP TERM INT; /bin/sleep 60 & echo $! > \"$0\"; exit 0", 10, PS_SUCCESS},
    };
    for (const GroupCase& c : cases) {
        TempDir dir;
        const std::string pidFile = dir.file("background.pid");
        const auto before = std::chrono::steady_clock::now();
        const int result = runCommand({"/bin/sh", "-c", c.script, pidFile}, c.timeoutSeconds).code;
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(result, c.expected) << c.label;
        EXPECT_GE(took, std::chrono::milliseconds(c.expected == PS_ERROR_TIMEOUT ? 900 : 0))
            << c.label;
        EXPECT_LT(took, std::chrono::seconds(20)) << c.label;
        const std::string written = switchtest::readFile(pidFile);
        ASSERT_FALSE(written.empty()) << c.label;
        const pid_t background = std::stoi(written);
        // Killed with its group; it may linger as a zombie of init's for a moment.
        EXPECT_TRUE(goneOrZombie(background))
            << c.label << ": background process " << background << " survived";
    }
}

TEST(Transmitter, ACommandWithinItsTimeLimitIsNotKilled) {
    EXPECT_EQ(runCommand({"/bin/sleep", "0.3"}, 5).code, PS_SUCCESS);
}

// Arguments reach the program byte for byte; nothing in them is run.
TEST(Transmitter, PassesShellSyntaxThroughAsPlainArguments) {
    TempDir dir;
    const std::string marker = dir.file("pwned");
    const std::vector<std::string> arguments = {
        "; touch " + marker,
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "| touch " + marker,
        "&& touch " + marker,
        "\ntouch " + marker,
        "*",
        "$HOME",
        "' \" \\",
    };
    for (const std::string& argument : arguments) {
        const std::string out = dir.file("out");
        ASSERT_EQ(
            runCommand({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", argument, out}, 10)
                .code,
            PS_SUCCESS)
            << argument;
        EXPECT_EQ(switchtest::readFile(out), argument);
        EXPECT_FALSE(switchtest::fileExists(marker)) << argument;
    }
}

TEST(Transmitter, GivesTheCommandNothingOnStandardInput) {
    TempDir dir;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "caller's input\n", 15), 15);
    ::close(pipeFds[1]);
    const int savedStdin = ::dup(0);
    ::dup2(pipeFds[0], 0);
    const std::string out = dir.file("stdin-seen");
    const int result = runCommand({"/bin/sh", "-c", "cat > \"$0\"", out}, 10).code;
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ::close(pipeFds[0]);
    EXPECT_EQ(result, PS_SUCCESS);
    EXPECT_TRUE(switchtest::fileExists(out));
    EXPECT_EQ(switchtest::readFile(out), "");
}

// Neither the command nor the process that waits for it ($PPID, for the command) holds the
// caller's descriptors while the command runs.
TEST(Transmitter, TheCommandInheritsNoDescriptorButTheStandardOnes) {
    TempDir dir;
    const int inheritable = ::open(dir.file("open-in-caller").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inheritable, 3);
    const std::string fd = std::to_string(inheritable);
    const int result = runCommand({"/bin/sh", "-c", "[ ! -e /proc/$$/fd/" + fd + " ]"}, 10).code;
    const int waiter = runCommand({"/bin/sh", "-c", "[ ! -e /proc/$PPID/fd/" + fd + " ]"}, 10).code;
    const int control = runCommand({"/bin/sh", "-c", "[ -e /proc/$$/fd/2 ]"}, 10).code;
    const int waiterControl = runCommand({"/bin/sh", "-c", "[ -e /proc/$PPID/fd/2 ]"}, 10).code;
    ::close(inheritable);
    EXPECT_EQ(result, PS_SUCCESS);
    EXPECT_EQ(waiter, PS_SUCCESS);
    EXPECT_EQ(control, PS_SUCCESS);
    EXPECT_EQ(waiterControl, PS_SUCCESS);
}

TEST(Transmitter, StartsTheCommandWithDefaultSignalsEvenWhenTheCallerIgnoresThem) {
    TempDir dir;
    const auto previous = ::signal(SIGTERM, SIG_IGN);
    const int result = runCommand({"/bin/sh", "-c", "kill -TERM $$; exit 0"}, 10).code;
    ::signal(SIGTERM, previous);
    EXPECT_EQ(result, PS_ERROR_COMMAND_SIGNALED);
}

// A host whose children the kernel reaps for it (SIGCHLD ignored, or SA_NOCLDWAIT) still
// gets each command's real outcome, and keeps its own disposition afterwards.
TEST(Transmitter, ReadsTheOutcomeWhenTheHostIgnoresChildren) {
    struct Disposition {
        const char* label;
        void (*handler)(int);
        int flags;
    };
    const Disposition dispositions[] = {{"SIG_IGN", SIG_IGN, 0},
                                        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
    for (const Disposition& d : dispositions) {
        struct sigaction host {};
        host.sa_handler = d.handler;
        host.sa_flags = d.flags;
        sigemptyset(&host.sa_mask);
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGCHLD, &host, &previous), 0);
        const CommandOutcome worked = runCommand({"/bin/true"}, 10);
        const CommandOutcome failed = runCommand({"/bin/sh", "-c", "exit 4"}, 10);
        struct sigaction after {};
        ::sigaction(SIGCHLD, nullptr, &after);
        ::sigaction(SIGCHLD, &previous, nullptr);
        EXPECT_EQ(worked.code, PS_SUCCESS) << d.label << ": " << worked.describe();
        EXPECT_EQ(failed.code, PS_ERROR_COMMAND_FAILED) << d.label;
        EXPECT_EQ(failed.exitStatus, 4) << d.label << ": " << failed.describe();
        EXPECT_EQ(after.sa_handler, d.handler) << d.label;
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, d.flags) << d.label;
    }
}

// A threaded host sees its SIGCHLD disposition at any moment: it stays the host's while commands
// run, not only once they are over.
TEST(Transmitter, NeverTouchesTheHostsSigchldDisposition) {
    struct sigaction host {};
    host.sa_handler = SIG_IGN;
    sigemptyset(&host.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, &host, &previous), 0);
    std::atomic<bool> running{true};
    std::atomic<int> samples{0};
    std::atomic<int> changed{0};
    std::thread watcher([&] {
        while (running) {
            struct sigaction seen {};
            ::sigaction(SIGCHLD, nullptr, &seen);
            if (seen.sa_handler != SIG_IGN)
                ++changed;
            ++samples;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const CommandOutcome slow = runCommand({"/bin/sh", "-c", "/bin/sleep 0.3; exit 5"}, 10);
    const CommandOutcome fast = runCommand({"/bin/true"}, 10);
    running = false;
    watcher.join();
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(slow.exitStatus, 5) << slow.describe();
    EXPECT_EQ(fast.code, PS_SUCCESS) << fast.describe();
    EXPECT_GT(samples.load(), 10);
    EXPECT_EQ(changed.load(), 0) << "of " << samples.load() << " samples";
}

std::string pidsWritten; // where the command of the next test writes its pids

// Fails as waitid does when something is wrong with the call, once the command is running.
int failingWait(idtype_t, id_t, siginfo_t*, int) {
    for (int i = 0; i < 500 && switchtest::readFile(pidsWritten).find('\n') == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    errno = EINVAL;
    return -1;
}

// When the command's status cannot be read, the command does not go on running behind the
// caller's back: it and its group are killed, and it is reaped, before the failure is reported.
TEST(Transmitter, KillsAndReapsTheCommandWhenItsStatusCannotBeRead) {
    TempDir dir;
    pidsWritten = dir.file("pids");
    const auto before = std::chrono::steady_clock::now();
    const CommandOutcome outcome = runCommand(
        {"/bin/sh", "-c", "/bin/sleep 60 & echo $$ $! > \"$0\"; /bin/sleep 60", pidsWritten}, 30,
        &failingWait);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
    EXPECT_EQ(outcome.code, PS_ERROR_COMMAND_FAILED);
    EXPECT_NE(outcome.detail.find("could not be read"), std::string::npos) << outcome.detail;
    std::istringstream pids(switchtest::readFile(pidsWritten));
    pid_t command = 0;
    pid_t background = 0;
    ASSERT_TRUE(pids >> command >> background);
    // Reaped: not even a zombie of it is left.
    EXPECT_NE(::kill(command, 0), 0) << "command " << command << " was not reaped";
    EXPECT_TRUE(goneOrZombie(background)) << "background process " << background << " survived";
}

TEST(Transmitter, EveryCodeHasItsOwnText) {
    const int codes[] = {PS_SUCCESS,
                         PS_ERROR_UNKNOWN_DEVICE,
                         PS_ERROR_SPAWN_FAILED,
                         PS_ERROR_COMMAND_FAILED,
                         PS_ERROR_TIMEOUT,
                         PS_ERROR_COMMAND_SIGNALED,
                         PS_ERROR_STATE_NOT_SAVED,
                         PS_ERROR_FAILSAFE,
                         PS_ERROR_BUSY,
                         PS_ERROR_GUARD_NOT_SAVED};
    std::set<std::string> texts;
    for (int code : codes) {
        const std::string text = errorText(code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, errorText(-999)) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(codes));
    EXPECT_STREQ(errorText(-999), "unknown error");
    EXPECT_STREQ(errorText(1), "unknown error");
}

} // namespace
