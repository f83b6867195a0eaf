#include "Transmitter.h"
#include "SwitchTestSupport.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

#include <set>

using namespace routerkeeper::powerswitch;
using switchtest::TempDir;

namespace {

struct CommandCase {
    const char* label;
    std::vector<std::string> argv;
    int expected;
};

TEST(Transmitter, GivesTheOutcomeOfTheCommand) {
    const CommandCase cases[] = {
        {"exit 0", {"/bin/true"}, PS_SUCCESS},
        {"exit 1", {"/bin/false"}, PS_ERROR_COMMAND_FAILED},
        {"exit 3 from a script", {"/bin/sh", "-c", "exit 3"}, PS_ERROR_COMMAND_FAILED},
        {"no such program", {"/nonexistent/switcher"}, PS_ERROR_SPAWN_FAILED},
        {"a directory", {"/"}, PS_ERROR_SPAWN_FAILED},
        {"not on the search path", {"true"}, PS_ERROR_SPAWN_FAILED},
        {"killed by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, PS_ERROR_COMMAND_SIGNALED},
        {"empty", {}, PS_ERROR_SPAWN_FAILED},
    };
    for (const CommandCase& c : cases)
        EXPECT_EQ(runCommand(c.argv, 10), c.expected) << c.label;
}

TEST(Transmitter, KillsTheCommandAndItsChildrenWhenOverTheTimeLimit) {
    TempDir dir;
    const std::string pidFile = dir.file("background.pid");
    const auto before = std::chrono::steady_clock::now();
    const int result =
        runCommand({"/bin/sh", "-c", "/bin/sleep 60 & echo $! > \"$0\"; wait", pidFile}, 1);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(result, PS_ERROR_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(20));

    const pid_t background = std::stoi(switchtest::readFile(pidFile));
    // The orphaned sleep is killed with its group; it may linger as a zombie for a moment.
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        const std::string stat =
            switchtest::readFile("/proc/" + std::to_string(background) + "/stat");
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "background process " << background << " survived";
}

TEST(Transmitter, ACommandWithinItsTimeLimitIsNotKilled) {
    EXPECT_EQ(runCommand({"/bin/sleep", "0.3"}, 5), PS_SUCCESS);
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
            runCommand({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", argument, out}, 10),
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
    const int result = runCommand({"/bin/sh", "-c", "cat > \"$0\"", out}, 10);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ::close(pipeFds[0]);
    EXPECT_EQ(result, PS_SUCCESS);
    EXPECT_TRUE(switchtest::fileExists(out));
    EXPECT_EQ(switchtest::readFile(out), "");
}

TEST(Transmitter, TheCommandInheritsNoDescriptorButTheStandardOnes) {
    TempDir dir;
    const int inheritable = ::open(dir.file("open-in-caller").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inheritable, 3);
    const std::string check = "[ ! -e /proc/$$/fd/" + std::to_string(inheritable) + " ]";
    const int result = runCommand({"/bin/sh", "-c", check}, 10);
    const int control = runCommand({"/bin/sh", "-c", "[ -e /proc/$$/fd/2 ]"}, 10);
    ::close(inheritable);
    EXPECT_EQ(result, PS_SUCCESS);
    EXPECT_EQ(control, PS_SUCCESS);
}

TEST(Transmitter, StartsTheCommandWithDefaultSignalsEvenWhenTheCallerIgnoresThem) {
    TempDir dir;
    const auto previous = ::signal(SIGTERM, SIG_IGN);
    const int result = runCommand({"/bin/sh", "-c", "kill -TERM $$; exit 0"}, 10);
    ::signal(SIGTERM, previous);
    EXPECT_EQ(result, PS_ERROR_COMMAND_SIGNALED);
}

TEST(Transmitter, EveryCodeHasItsOwnText) {
    const int codes[] = {PS_SUCCESS,
                         PS_ERROR_UNKNOWN_DEVICE,
                         PS_ERROR_SPAWN_FAILED,
                         PS_ERROR_COMMAND_FAILED,
                         PS_ERROR_TIMEOUT,
                         PS_ERROR_COMMAND_SIGNALED,
                         PS_ERROR_STATE_NOT_SAVED,
                         PS_ERROR_FAILSAFE};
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
