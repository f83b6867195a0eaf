// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The library through its C interface, as the program uses it.
#include "SwitchTestSupport.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <set>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using switchtest::IsolatedSwitchEnvironment;

namespace {

// Appends the command's word to a log file, so a test can see what reached the "switch".
std::string recordingDevice(int id, const std::string& name, const std::string& log,
                            const std::string& extra = "") {
    return "[[device]]\nid = " + std::to_string(id) + "\nname = \"" + name +
           "\"\nmodel = \"model of " + name + "\"\n" +
           "on = [\"/bin/sh\", \"-c\", \"echo on >> \\\"$0\\\"\", \"" + log + "\"]\n" +
           "off = [\"/bin/sh\", \"-c\", \"echo off >> \\\"$0\\\"\", \"" + log + "\"]\n" + extra;
}

class PowerSwitchLibrary : public testing::Test {
protected:
    IsolatedSwitchEnvironment env;
    std::string log = env.dir.file("switch.log");

    void TearDown() override { tdClose(); }
};

// The program's discovery: count, each id and name in index order, and for the match the last
// command and the model, reading the name once more after the last command.
TEST_F(PowerSwitchLibrary, ServesTheDiscoveryInItsCallOrder) {
    env.writeConfig(recordingDevice(5, "Lamp", log) + recordingDevice(0, " routern\t", log) +
                    recordingDevice(9, "ROUTERN", log));
    tdInit();
    ASSERT_EQ(tdGetNumberOfDevices(), 3);
    const int expectedIds[] = {5, 0, 9};
    const char* expectedNames[] = {"Lamp", " routern\t", "ROUTERN"};
    for (int index = 0; index < 3; ++index) {
        const int id = tdGetDeviceId(index);
        EXPECT_EQ(id, expectedIds[index]);
        const char* name = tdGetName(id);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, expectedNames[index]);
        if (index == 1) {
            EXPECT_EQ(tdLastSentCommand(id, 3), 0);
            EXPECT_STREQ(name, " routern\t"); // still valid after tdLastSentCommand
            EXPECT_STREQ(tdGetModel(id), "model of  routern\t");
        }
    }
}

TEST_F(PowerSwitchLibrary, TextsStayValidAcrossOtherCallsAndClose) {
    env.writeConfig(recordingDevice(1, "ROUTERN", log) + recordingDevice(2, "Other", log));
    tdInit();
    const char* name = tdGetName(1);
    const char* model = tdGetModel(1);
    EXPECT_EQ(tdTurnOff(1), PS_SUCCESS);
    EXPECT_EQ(tdLastSentCommand(1, 3), PS_METHOD_TURNOFF);
    EXPECT_STREQ(tdGetName(2), "Other");
    EXPECT_EQ(tdTurnOn(2), PS_SUCCESS);
    tdClose();
    EXPECT_STREQ(name, "ROUTERN");
    EXPECT_STREQ(model, "model of ROUTERN");
    EXPECT_EQ(tdGetName(1), name); // the same text, not a copy each time

    // A new session re-reads the file; the old texts are kept alive all the same.
    env.writeConfig(recordingDevice(1, "RENAMED", log));
    tdInit();
    EXPECT_STREQ(tdGetName(1), "RENAMED");
    EXPECT_STREQ(name, "ROUTERN");
}

TEST_F(PowerSwitchLibrary, UnknownIdsGiveEmptyTextsNoStateAndAnError) {
    env.writeConfig(recordingDevice(1, "ROUTERN", log));
    tdInit();
    for (const int id : {-1, 0, 2, 99, INT_MIN, INT_MAX}) {
        ASSERT_NE(tdGetName(id), nullptr);
        EXPECT_STREQ(tdGetName(id), "") << id;
        ASSERT_NE(tdGetModel(id), nullptr);
        EXPECT_STREQ(tdGetModel(id), "") << id;
        EXPECT_EQ(tdLastSentCommand(id, 3), 0) << id;
        EXPECT_EQ(tdTurnOn(id), PS_ERROR_UNKNOWN_DEVICE) << id;
        EXPECT_EQ(tdTurnOff(id), PS_ERROR_UNKNOWN_DEVICE) << id;
    }
    for (const int index : {-1, 1, 2, INT_MAX, INT_MIN})
        EXPECT_EQ(tdGetDeviceId(index), -1) << index;
    EXPECT_FALSE(switchtest::fileExists(log));
}

TEST_F(PowerSwitchLibrary, TheLastCommandSurvivesCloseReopenAndOtherProcesses) {
    env.writeConfig(recordingDevice(4, "ROUTERN", log));
    tdInit();
    EXPECT_EQ(tdLastSentCommand(4, 3), 0);
    ASSERT_EQ(tdTurnOff(4), PS_SUCCESS);
    tdClose();
    tdInit();
    EXPECT_EQ(tdLastSentCommand(4, 3), PS_METHOD_TURNOFF);
    EXPECT_TRUE(switchtest::fileExists(env.statePath(4)));

    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        tdInit();
        ::_exit(tdTurnOn(4) == PS_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(tdLastSentCommand(4, 3), PS_METHOD_TURNON);
    EXPECT_EQ(switchtest::readFile(log), "off\non\n");
}

TEST_F(PowerSwitchLibrary, TheMethodMaskFiltersTheLastCommand) {
    env.writeConfig(recordingDevice(4, "ROUTERN", log));
    tdInit();
    ASSERT_EQ(tdTurnOff(4), PS_SUCCESS);
    EXPECT_EQ(tdLastSentCommand(4, PS_METHOD_TURNOFF), PS_METHOD_TURNOFF);
    EXPECT_EQ(tdLastSentCommand(4, PS_METHOD_TURNON), 0);
    EXPECT_EQ(tdLastSentCommand(4, 0), 0);
    ASSERT_EQ(tdTurnOn(4), PS_SUCCESS);
    EXPECT_EQ(tdLastSentCommand(4, PS_METHOD_TURNON), PS_METHOD_TURNON);
    EXPECT_EQ(tdLastSentCommand(4, 3), PS_METHOD_TURNON);
}

TEST_F(PowerSwitchLibrary, AFailedCommandDoesNotBecomeTheLastCommand) {
    env.writeConfig("[[device]]\nid = 3\nname = \"ROUTERN\"\non = [\"/bin/true\"]\n"
                    "off = [\"/bin/false\"]\n");
    tdInit();
    ASSERT_EQ(tdTurnOn(3), PS_SUCCESS);
    EXPECT_EQ(tdTurnOff(3), PS_ERROR_COMMAND_FAILED);
    EXPECT_EQ(tdLastSentCommand(3, 3), PS_METHOD_TURNON);
}

TEST_F(PowerSwitchLibrary, ADeviceWithoutCommandsOnlyRecords) {
    env.writeConfig("[[device]]\nid = 1\nname = \"ROUTERN\"\n");
    tdInit();
    EXPECT_EQ(tdTurnOff(1), PS_SUCCESS);
    EXPECT_EQ(tdLastSentCommand(1, 3), PS_METHOD_TURNOFF);
    EXPECT_EQ(tdTurnOn(1), PS_SUCCESS);
    EXPECT_EQ(tdLastSentCommand(1, 3), PS_METHOD_TURNON);
}

// An off whose guard cannot be saved is not sent: a crash during it would leave no trace. An on
// goes out all the same, since it brings the power back, and says what it could not save.
TEST_F(PowerSwitchLibrary, WithoutAUsableStateAnOffIsRefusedAndAnOnStillSwitches) {
    env.writeConfig(recordingDevice(1, "ROUTERN", log));
    switchtest::writeFile(env.dir.file("state"), "a file where the directory should be");
    tdInit();
    EXPECT_EQ(tdTurnOff(1), PS_ERROR_GUARD_NOT_SAVED);
    EXPECT_FALSE(switchtest::fileExists(log));
    EXPECT_EQ(tdTurnOn(1), PS_ERROR_STATE_NOT_SAVED);
    EXPECT_EQ(switchtest::readFile(log), "on\n");
}

// A full state folder (a small tmpfs, filled up, in a mount namespace of a child process) cannot
// take the off's guard, but it can lose the old state; with no state, a waiting fail-safe
// switches on. So the off goes out: a full disk must not keep a dead router dark.
TEST_F(PowerSwitchLibrary, AFullStateFolderStillLetsTheOffOut) {
    env.writeConfig(recordingDevice(1, "ROUTERN", log));
    const std::string folder = env.dir.file("state/routerkeeper");
    constexpr int notPermitted = 77;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(notPermitted);
        ::mkdir(env.dir.file("state").c_str(), 0700);
        ::mkdir(folder.c_str(), 0700);
        if (::mount("full-state", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            ::_exit(notPermitted);
        tdInit();
        if (tdTurnOn(1) != PS_SUCCESS)
            ::_exit(1);
        const int filler = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, '\0');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        const int fillError = errno;
        ::close(filler);
        if (fillError != ENOSPC)
            ::_exit(2);
        ::_exit(-tdTurnOff(1));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == notPermitted)
        GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    ASSERT_NE(WEXITSTATUS(status), 1) << "the on before filling the folder failed";
    ASSERT_NE(WEXITSTATUS(status), 2) << "the folder could not be filled";
    EXPECT_NE(-WEXITSTATUS(status), PS_ERROR_GUARD_NOT_SAVED);
    EXPECT_EQ(switchtest::readFile(log), "on\noff\n");
}

// A command waits for one still running on the same device only a few seconds longer than
// the device's time limit (here 1 s), then fails with its own code and text: a holder that never
// lets go cannot freeze the window.
TEST_F(PowerSwitchLibrary, WaitingForABusyDeviceIsBounded) {
    env.writeConfig(recordingDevice(1, "ROUTERN", log, "timeout = 1\n"));
    tdInit();
    ASSERT_EQ(tdTurnOn(1), PS_SUCCESS); // makes the state folder and the lock file
    const std::string lockPath = env.dir.file("state") + "/routerkeeper/device-1.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lockPath.c_str(), O_RDWR);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        ::write(ready[1], "x", 1);
        std::this_thread::sleep_for(std::chrono::seconds(40)); // longer than any bound
        ::_exit(locked ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto before = std::chrono::steady_clock::now();
    const int result = tdTurnOff(1);
    const auto waited = std::chrono::steady_clock::now() - before;
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(result, PS_ERROR_BUSY);
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_STRNE(psErrorText(PS_ERROR_BUSY), psErrorText(-100));
    EXPECT_EQ(switchtest::readFile(log), "on\n"); // the off was not sent
    EXPECT_EQ(tdTurnOff(1), PS_SUCCESS);          // free again once the holder is gone
    ::close(ready[0]);
    ::close(ready[1]);
}

// What is planted in the state folder neither blocks the discovery nor is written through,
// and an off is refused rather than sent without its guard.
TEST_F(PowerSwitchLibrary, APlantedStateFileIsRefusedPromptly) {
    const std::pair<const char*, void (*)(const std::string&, const std::string&)> plants[] = {
        {"a link to another file",
         [](const std::string& state, const std::string& victim) {
             ::symlink(victim.c_str(), state.c_str());
         }},
        {"a FIFO",
         [](const std::string& state, const std::string&) {
             ::mkfifo(state.c_str(), 0600);
         }},
    };
    env.writeConfig(recordingDevice(1, "ROUTERN", log));
    const std::string victim = env.dir.file("victim");
    for (const auto& [label, plant] : plants) {
        std::filesystem::remove_all(env.dir.file("state"));
        std::filesystem::create_directories(env.dir.file("state/routerkeeper"));
        std::filesystem::permissions(env.dir.file("state/routerkeeper"),
                                     std::filesystem::perms::owner_all);
        switchtest::writeFile(victim, "precious\n");
        plant(env.statePath(1), victim);
        const int code = switchtest::runInChildWithin(std::chrono::seconds(10), [] {
            tdInit();
            return (tdLastSentCommand(1, 3) == 0 ? 0 : 1) |
                   (tdTurnOff(1) == PS_ERROR_GUARD_NOT_SAVED ? 0 : 2);
        });
        EXPECT_EQ(code, 0) << label << " (1: a last command, 2: the off went out, -1: blocked)";
        EXPECT_EQ(switchtest::readFile(victim), "precious\n") << label;
        EXPECT_FALSE(switchtest::fileExists(log)) << label;
    }
}

// A power-cycle can outlive the window: its remaining calls come after tdClose and must still
// switch, with the devices found at start even when the file changed meanwhile.
TEST_F(PowerSwitchLibrary, SwitchCallsAfterCloseStillSwitch) {
    env.writeConfig(recordingDevice(6, "ROUTERN", log));
    tdInit();
    ASSERT_EQ(tdTurnOff(6), PS_SUCCESS);
    ASSERT_EQ(tdTurnOff(6), PS_SUCCESS);
    tdClose();
    std::filesystem::remove(env.configPath());
    EXPECT_EQ(tdTurnOn(6), PS_SUCCESS);
    EXPECT_EQ(tdTurnOn(6), PS_SUCCESS);
    EXPECT_EQ(switchtest::readFile(log), "off\noff\non\non\n");
    EXPECT_EQ(tdLastSentCommand(6, 3), PS_METHOD_TURNON);
    EXPECT_STREQ(tdGetName(6), "ROUTERN");
}

TEST_F(PowerSwitchLibrary, CallsBeforeInitBehaveAsAfterAnImplicitOne) {
    env.writeConfig(recordingDevice(8, "ROUTERN", log) + recordingDevice(9, "B", log));
    // A fresh process: this one's session was opened by other tests.
    const pid_t fresh = ::fork();
    ASSERT_GE(fresh, 0);
    if (fresh == 0) {
        const bool ok = tdGetNumberOfDevices() == 2 && tdGetDeviceId(1) == 9 &&
                        std::string(tdGetName(8)) == "ROUTERN" && tdTurnOn(8) == PS_SUCCESS;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(fresh, &status, 0), fresh);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(switchtest::readFile(log), "on\n");
}

TEST_F(PowerSwitchLibrary, NoFileMeansNoDevices) {
    tdInit();
    EXPECT_EQ(tdGetNumberOfDevices(), 0);
    EXPECT_EQ(tdGetDeviceId(0), -1);
}

struct MalformedCase {
    const char* text;
    const char* linePart; // ":line:" expected in the diagnostic
};

// The diagnostic reaches the caller through psConfigurationProblem(), and nothing reaches the
// host's standard error.
TEST_F(PowerSwitchLibrary, AMalformedFileGivesNoDevicesAndOneDiagnostic) {
    const MalformedCase cases[] = {
        {"[[device]]\nid = 1\nname = \"ROUTERN\"\n[[device]]\nid = 1\nname = \"B\"\n", ":5:"},
        {"[[device]]\nid = -3\nname = \"ROUTERN\"\n", ":2:"},
        {"[[device]\n", ":1:"},
        {"\x7f\x45\x4c\x46\x02\x01\x01\x00", ":1:"},
    };
    for (const MalformedCase& c : cases) {
        env.writeConfig(c.text);
        testing::internal::CaptureStderr();
        tdInit();
        const int count = tdGetNumberOfDevices();
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count, 0) << c.text;
        EXPECT_EQ(written, "") << c.text;
        ASSERT_NE(psConfigurationProblem(), nullptr) << c.text;
        const std::string diagnostic = psConfigurationProblem();
        EXPECT_EQ(diagnostic.find('\n'), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find(env.configPath() + c.linePart), std::string::npos) << diagnostic;
    }
}

TEST(PowerSwitchErrorText, EveryCodeHasADistinctTextAndUnknownCodesOneToo) {
    std::set<std::string> texts;
    for (int code = PS_ERROR_FAILSAFE; code <= PS_SUCCESS; ++code) {
        ASSERT_NE(psErrorText(code), nullptr);
        texts.insert(psErrorText(code));
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(PS_SUCCESS - PS_ERROR_FAILSAFE + 1));
    EXPECT_EQ(texts.count(psErrorText(-100)), 0u);
    EXPECT_STREQ(psErrorText(INT_MIN), psErrorText(42));
}

} // namespace
