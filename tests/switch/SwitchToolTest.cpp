// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// routerkeeper-switch, run as a user runs it.
#include "SwitchTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

using switchtest::IsolatedSwitchEnvironment;
using switchtest::ProgramResult;

namespace {

// Runs the built command-line tool as a child process and checks its exit status, standard output
// and standard error. SetUp writes a private switch file whose commands append to a log, so the
// log shows what reached the switch. The tool inherits the environment set by the fixture, and
// with it the path of that file. Tests that leave a fail-safe helper running first make this
// process a subreaper, so that the orphaned helper becomes its child and can be waited for,
// counted or killed. TearDown ends whatever is still running.
class SwitchTool : public testing::Test {
protected:
    IsolatedSwitchEnvironment env;
    // Must stay declared after env, because members are initialised in order and this path comes
    // from its directory.
    std::string log = env.dir.file("switch.log");

    // The log path is passed as the argument after the script, which sh exposes as $0, so it needs
    // no quoting inside the shell code. The quotes around $0 are escaped twice, once for C++ and
    // once for TOML. Device 3 is named "7" on purpose, to clash with the id of the first device,
    // and /bin/false gives a command that fails.
    void SetUp() override {
        env.writeConfig(
            "[[device]]\nid = 7\nname = \"ROUTERN\"\nmodel = \"plug\"\n"
            "on = [\"/bin/sh\", \"-c\", \"echo on >> \\\"$0\\\"\", \"" +
            log + "\"]\noff = [\"/bin/sh\", \"-c\", \"echo off >> \\\"$0\\\"\", \"" + log +
            "\"]\n"
            "[[device]]\nid = 12\nname = \"Broken\"\nmodel = \"433 MHz\"\non = [\"/bin/false\"]\n"
            "[[device]]\nid = 3\nname = \"7\"\n");
    }
    // Also runs when an assertion has ended the test early, so a helper that would wait for
    // minutes does not outlive it.
    void TearDown() override { switchtest::killRemainingChildren(); }

    ProgramResult run(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit = std::chrono::minutes(2)) const {
        // The tool's path must come first, since runProgram starts the first element. A run beyond
        // the limit is killed and gives exit status -1 with timedOut set.
        std::vector<std::string> argv{ROUTERKEEPER_SWITCH_TOOL};
        for (const std::string& argument : arguments)
            argv.push_back(argument);
        return switchtest::runProgram(argv, env.dir.path(), limit);
    }
};

TEST_F(SwitchTool, ListsEveryDeviceWithItsLastCommand) {
    // The command and the listing are separate processes, so the "off" in the first row must have
    // been stored in between. The other two devices were never switched and show a dash.
    ASSERT_EQ(run({"off", "ROUTERN"}).exitStatus, 0);
    const ProgramResult listed = run({"list"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    const std::vector<std::string> expectedRows = {
        "7          ROUTERN              plug                 off",
        "12         Broken               433 MHz              -",
        "3          7                                         -",
    };
    std::size_t position = 0;
    for (const std::string& row : expectedRows) {
        // Searching on from the previous match makes the order count: the rows must follow the
        // file, 7, 12, 3, and not the ids. The line feed added to each row rules out anything
        // after the last column.
        position = listed.out.find(row + "\n", position);
        EXPECT_NE(position, std::string::npos) << row << "\nin:\n" << listed.out;
    }
}

// The cases show the exit statuses in use: 0 for success, 1 for a command that failed, 2 for wrong
// usage or an unknown device.
struct ToolCase {
    const char* label;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* expectedLog; // what reached the switch
    const char* stderrPart;  // "" when stderr must stay empty
};

TEST_F(SwitchTool, SwitchesByIdOrNameAndReportsFailures) {
    // "on 7" could mean the device with id 7 or the one named "7". The line in the log shows that
    // the id wins, since the device named "7" has no command that could write it.
    const ToolCase cases[] = {
        {"on by name", {"on", "ROUTERN"}, 0, "on\n", ""},
        {"off by id", {"off", "7"}, 0, "off\n", ""},
        {"an id before a name", {"on", "7"}, 0, "on\n", ""},
        {"a name is not matched loosely", {"on", "routern"}, 2, "", "no device 'routern'"},
        {"unknown id", {"off", "99"}, 2, "", "no device '99'"},
        {"failing command", {"on", "Broken"}, 1, "", "non-zero exit status"},
        {"no device given", {"on"}, 2, "", "usage:"},
        {"unknown command", {"toggle", "7"}, 2, "", "usage:"},
        {"no arguments", {}, 2, "", "usage:"},
    };
    for (const ToolCase& c : cases) {
        // The commands append, so the log of the previous case must go first. When nothing is
        // switched the file stays missing, and readFile then gives no text.
        std::filesystem::remove(log);
        const ProgramResult result = run(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.label << "\n" << result.err;
        EXPECT_EQ(switchtest::readFile(log), c.expectedLog) << c.label;
        if (*c.stderrPart == '\0')
            EXPECT_EQ(result.err, "") << c.label;
        else
            EXPECT_NE(result.err.find(c.stderrPart), std::string::npos) << c.label << "\n"
                                                                        << result.err;
    }
}

// Whether the text holds a byte of a C0 control other than the line feed that ends each line,
// DEL, or a C1 control in UTF-8.
bool holdsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte such as 0xc2 would be negative and count as below 0x20
        // without this cast.
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            return true;
        // U+0080 to U+009F are encoded as c2 80 to c2 9f. So c2 9b is caught, while c2 a1, a
        // printable character, passes.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

struct OutsideTextCase {
    const char* label;
    std::string config; // the switch file
    std::vector<std::string> arguments;
    int exitStatus;
    std::string outPart; // "" when standard output must stay empty
    std::string errPart; // "" when standard error must stay empty
};

// Names, models and keys from the switch file, and a device asked for on the command line, reach
// the terminal escaped; a command's own output does not reach it at all.
TEST_F(SwitchTool, OutsideTextReachesTheTerminalEscapedAndCommandOutputNotAtAll) {
    const OutsideTextCase cases[] = {
        {"a name and a model with escape sequences",
         "[[device]]\nid = 4\nname = \"\\u001b]0;owned\\u0007R\\u001b[2J\"\n"
         "model = \"plug\\u009b31m\\u0085x\"\n",
         {"list"},
         0,
         R"(4          \e]0;owned\x07R\e[2J plug\u009b31m\u0085x -)",
         ""},
        {"a name with a line break lists as one row",
         "[[device]]\nid = 4\nname = \"a\\r\\n5          ROUTERN\"\n",
         {"list"},
         0,
         R"(4          a\r\n5          ROUTERN)",
         ""},
        {"a key with an escape sequence, in the file's problem",
         "[[device]]\nid = 4\nname = \"a\"\n\"x\\u001b[8m\" = 1\n",
         {"list"},
         1,
         "",
         R"(unknown key 'x\e[8m')"},
        {"a device asked for with an escape sequence",
         "[[device]]\nid = 4\nname = \"a\"\n",
         {"on", "\x1b]0;owned\x07"},
         2,
         "",
         R"(no device '\e]0;owned\x07')"},
        {"a command that prints to both outputs",
         "[[device]]\nid = 4\nname = \"a\"\n"
         "on = [\"/bin/sh\", \"-c\", \"printf '\\\\033]0;owned\\\\007out\\\\n'; "
         "printf '\\\\033[2Jerr\\\\n' >&2\"]\n",
         {"on", "4"},
         0,
         "",
         ""},
    };
    for (const OutsideTextCase& c : cases) {
        env.writeConfig(c.config);
        const ProgramResult result = run(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.label << "\n" << result.err;
        // Finding no control characters would also hold if the text were simply dropped, so the
        // loop below looks for its escaped form too.
        EXPECT_FALSE(holdsControl(result.out)) << c.label << "\n" << result.out;
        EXPECT_FALSE(holdsControl(result.err)) << c.label << "\n" << result.err;
        for (const auto& [written, part] :
             {std::pair{&result.out, &c.outPart}, std::pair{&result.err, &c.errPart}}) {
            if (part->empty())
                EXPECT_EQ(*written, "") << c.label;
            else
                EXPECT_NE(written->find(*part), std::string::npos) << c.label << "\n" << *written;
        }
    }
}

TEST_F(SwitchTool, HelpGoesToStandardOutputWithSuccess) {
    // Help that was asked for counts as success; the usage text shown for wrong arguments goes to
    // standard error with status 2.
    const ProgramResult result = run({"--help"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.out.find("routerkeeper-switch list"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

TEST_F(SwitchTool, AMalformedFileIsReportedWithItsLineAndFailsTheList) {
    env.writeConfig("[[device]]\nid = 1\nname = \"a\"\nmodle = \"typo\"\n");
    const ProgramResult result = run({"list"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(env.configPath() + ":4:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("unknown key 'modle'"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

// A switch file that is not a regular file is refused at once, naming it; a FIFO in particular
// must not hold up the library (and with it the window that calls tdInit) waiting for a writer.
TEST_F(SwitchTool, ASwitchFileThatIsNotARegularFileIsRefusedAtOnce) {
    const std::string fifo = env.dir.file("fifo.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = env.dir.file("folder.toml");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::pair<std::string, const char*> files[] = {
        {fifo, "a FIFO"}, {folder, "a folder"}, {"/dev/null", "a character device"}};
    for (const auto& [path, kind] : files) {
        switchtest::ScopedEnv config("ROUTERKEEPER_SWITCHES", path);
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
        // short limit turns such a hang into a failure after 10 seconds.
        const ProgramResult result = run({"list"}, std::chrono::seconds(10));
        EXPECT_FALSE(result.timedOut) << path;
        EXPECT_EQ(result.exitStatus, 1) << path;
        EXPECT_NE(result.err.find(path + ": is not a regular file but " + kind), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "") << path;
    }
}

TEST_F(SwitchTool, AMissingFileListsNothingAndSaysWhere) {
    std::filesystem::remove(env.configPath());
    const ProgramResult result = run({"list"});
    // A missing file is no failure, so the hint goes to standard error while the status stays 0.
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.err.find("no devices configured in " + env.configPath()), std::string::npos)
        << result.err;
}

// Uninstalled, the library finds its helper next to itself in the build tree.
TEST_F(SwitchTool, AnOffWithFailsafeFindsTheHelperWithoutBeingTold) {
    // Must come before the run: when the tool exits, its helper is handed to the nearest subreaper
    // above it, and only then can this process wait for it.
    switchtest::becomeSubreaper();
    switchtest::ScopedEnv noOverride("ROUTERKEEPER_FAILSAFE", std::nullopt);
    env.writeConfig("[[device]]\nid = 1\nname = \"ROUTERN\"\nfailsafe_on_after = 1\n"
                    "off = [\"/bin/sh\", \"-c\", \"echo off >> \\\"$0\\\"\", \"" +
                    log + "\"]\non = [\"/bin/sh\", \"-c\", \"echo on >> \\\"$0\\\"\", \"" + log +
                    "\"]\n");
    const ProgramResult result = run({"off", "1"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Returns once no child is left, so the helper has finished before the log is read. Its "on"
    // follows the tool's "off" after about one second.
    switchtest::reapChildrenWithin(std::chrono::seconds(30));
    EXPECT_EQ(switchtest::readFile(log), "off\non\n");
}

} // namespace

namespace {

// Whoever reads the tool's output (a terminal, a script, a test runner) sees it end when the
// tool ends, although the fail-safe it left behind waits for minutes.
TEST_F(SwitchTool, TheFailsafeLeftBehindDoesNotHoldTheOutputOpen) {
    switchtest::becomeSubreaper();
    env.writeConfig("[[device]]\nid = 1\nname = \"ROUTERN\"\nfailsafe_on_after = 600\n");
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    // runProgram is no use here, as it captures into files, which cannot show whether a writer is
    // still there. A pipe ends only when its last write end is closed. The child also inherits
    // that end under its original number, so the helper must not keep that one open either.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string tool = ROUTERKEEPER_SWITCH_TOOL;
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("off"),
                            const_cast<char*>("1"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);

    // End of file within a generous time, long before the fail-safe's 600 s are over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // This process has closed its own write end by now; otherwise the end of file would never
    // come.
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{output[0], POLLIN, 0};
        // Waits at most 200 ms at a time, so the deadline is checked even while the pipe stays
        // silent.
        if (::poll(&readable, 1, 200) <= 0)
            continue;
        char buffer[256];
        // What the tool prints is thrown away; a read of 0 bytes is the end of file being waited
        // for.
        ended = ::read(output[0], buffer, sizeof buffer) <= 0;
    }
    EXPECT_TRUE(ended) << "the output stayed open";
    ::close(output[0]);
    int status = 0;
    // Waits for the tool by its pid, so the helper is neither waited for nor reaped.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Shows that the output ended while the helper was alive, not because it was never started.
    // The tool must be reaped before this, as an unreaped child is still listed in /proc and would
    // be counted.
    EXPECT_EQ(switchtest::childProcesses().size(), 1u); // the fail-safe, still waiting
}

} // namespace
