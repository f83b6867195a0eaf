// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The fail-safe: after an off, the device comes back on by itself unless an on came first,
// also when the program that sent the off is killed.
#include "SwitchTestSupport.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

#include <functional>

using switchtest::IsolatedSwitchEnvironment;
using namespace std::chrono_literals;

namespace {

class Failsafe : public testing::Test {
protected:
    IsolatedSwitchEnvironment env;
    switchtest::ScopedEnv helper{"ROUTERKEEPER_FAILSAFE", ROUTERKEEPER_FAILSAFE_HELPER};
    std::string log = env.dir.file("switch.log");

    static void SetUpTestSuite() { switchtest::becomeSubreaper(); }
    void TearDown() override {
        tdClose();
        switchtest::killRemainingChildren();
    }

    // A device whose commands can be made to fail once: while the file "fail-next-on" (or
    // "fail-next-off") exists, the command removes it and fails.
    void writeDevice(int failsafeSeconds, const std::string& onWord = "on") const {
        env.writeConfig("[[device]]\nid = 2\nname = \"ROUTERN\"\n" +
                        command("on", onWord, env.dir.file("fail-next-on")) +
                        command("off", "off", env.dir.file("fail-next-off")) +
                        "failsafe_on_after = " + std::to_string(failsafeSeconds) + "\n");
    }
    std::string command(const std::string& key, const std::string& word,
                        const std::string& failFlag) const {
        return key +
               " = [\"/bin/sh\", \"-c\", \"if [ -e \\\"$1\\\" ]; then rm \\\"$1\\\"; exit 1; fi; "
               "echo " +
               word + " >> \\\"$0\\\"\", \"" + log + "\", \"" + failFlag + "\"]\n";
    }

    // Waits until every helper has finished (they are adopted by this process).
    static void waitForHelpers() { switchtest::reapChildrenWithin(30s); }
};

TEST_F(Failsafe, SwitchesOnAfterItsDelayWhenTheProgramIsKilledBetweenOffAndOn) {
    writeDevice(1);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The fail-safe's delay starts inside the off, before its command runs: the lower bound of the
    // on is measured from the moment the off was asked for (the monotonic clock is system-wide).
    const auto offAskedAt = std::chrono::steady_clock::now();
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        tdInit();
        const int result = tdTurnOff(2);
        ::write(pipeFds[1], &result, sizeof result);
        ::pause(); // the "power-cycle" would sleep here before its on
        ::_exit(0);
    }
    int offResult = -100;
    ASSERT_EQ(::read(pipeFds[0], &offResult, sizeof offResult),
              static_cast<ssize_t>(sizeof offResult));
    const auto offAt = std::chrono::steady_clock::now();
    ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_EQ(offResult, PS_SUCCESS);
    EXPECT_EQ(switchtest::readFile(log), "off\n");

    bool switchedOn = false;
    while (!switchedOn && std::chrono::steady_clock::now() - offAt < 20s) {
        std::this_thread::sleep_for(50ms);
        switchedOn = switchtest::readFile(log) == "off\non\n";
    }
    EXPECT_TRUE(switchedOn) << switchtest::readFile(log);
    EXPECT_GE(std::chrono::steady_clock::now() - offAskedAt, 900ms);
    waitForHelpers();
    tdInit();
    EXPECT_EQ(tdLastSentCommand(2, 3), PS_METHOD_TURNON);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

struct Sequence {
    const char* label;
    std::vector<int> methods; // sent one after another, right away
    bool failFirstOn;         // the first on command fails
    const char* expectedLog;  // once every fail-safe has finished
    int expectedLastCommand;
};

void PrintTo(const Sequence& sequence, std::ostream* out) {
    *out << sequence.label;
}

class FailsafeSequences : public Failsafe, public testing::WithParamInterface<Sequence> {};

TEST_P(FailsafeSequences, EndWithTheDeviceOnAndNoSurplusOn) {
    const Sequence& sequence = GetParam();
    writeDevice(1);
    if (sequence.failFirstOn)
        switchtest::writeFile(env.dir.file("fail-next-on"), "");
    tdInit();
    for (const int method : sequence.methods)
        (method == PS_METHOD_TURNON ? tdTurnOn : tdTurnOff)(2);
    waitForHelpers();
    EXPECT_EQ(switchtest::readFile(log), sequence.expectedLog);
    EXPECT_EQ(tdLastSentCommand(2, 3), sequence.expectedLastCommand);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailsafeSequences,
    testing::Values(Sequence{"OffAlone", {PS_METHOD_TURNOFF}, false, "off\non\n", PS_METHOD_TURNON},
                    Sequence{"OnFirstCancels",
                             {PS_METHOD_TURNOFF, PS_METHOD_TURNON},
                             false,
                             "off\non\n",
                             PS_METHOD_TURNON},
                    Sequence{
                        "PowerCycle",
                        {PS_METHOD_TURNOFF, PS_METHOD_TURNOFF, PS_METHOD_TURNON, PS_METHOD_TURNON},
                        false,
                        "off\noff\non\non\n",
                        PS_METHOD_TURNON},
                    Sequence{"CycleCutAfterTheOffs",
                             {PS_METHOD_TURNOFF, PS_METHOD_TURNOFF},
                             false,
                             "off\noff\non\n",
                             PS_METHOD_TURNON},
                    Sequence{"AFailedOnDoesNotCancel",
                             {PS_METHOD_TURNOFF, PS_METHOD_TURNON},
                             true,
                             "off\non\n",
                             PS_METHOD_TURNON}),
    [](const testing::TestParamInfo<Sequence>& param) { return std::string(param.param.label); });

TEST_F(Failsafe, SwitchesOnAtOnceWhenTheSystemAsksItToStop) {
    writeDevice(600);
    tdInit();
    const auto offAt = std::chrono::steady_clock::now();
    ASSERT_EQ(tdTurnOff(2), PS_SUCCESS);
    std::vector<pid_t> helpers;
    for (int i = 0; i < 100 && helpers.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        helpers = switchtest::childProcesses();
    }
    ASSERT_EQ(helpers.size(), 1u);
    ::kill(helpers[0], SIGTERM);
    waitForHelpers();
    EXPECT_LT(std::chrono::steady_clock::now() - offAt, 60s);
    EXPECT_EQ(switchtest::readFile(log), "off\non\n");
}

TEST_F(Failsafe, AnOffIsNotSentWhenTheHelperCannotStart) {
    writeDevice(1);
    switchtest::ScopedEnv missing("ROUTERKEEPER_FAILSAFE", env.dir.file("no-such-helper"));
    tdInit();
    EXPECT_EQ(tdTurnOff(2), PS_ERROR_FAILSAFE);
    EXPECT_FALSE(switchtest::fileExists(log));
    EXPECT_EQ(tdTurnOn(2), PS_SUCCESS); // an on needs no helper
}

// A later off that is refused leaves the fail-safe of the earlier off in charge, also when the
// program is killed right after it: the device ends up switched on.
struct Refusal {
    const char* label;
    void (*arrange)(const IsolatedSwitchEnvironment& env); // run before the second off
    int expected;                                          // what the second off gives
};

const Refusal refusals[] = {
    {"its fail-safe cannot start",
     [](const IsolatedSwitchEnvironment& env) {
         ::setenv("ROUTERKEEPER_FAILSAFE", env.dir.file("no-such-helper").c_str(), 1);
     },
     PS_ERROR_FAILSAFE},
    {"its command fails",
     [](const IsolatedSwitchEnvironment& env) {
         switchtest::writeFile(env.dir.file("fail-next-off"), "");
     },
     PS_ERROR_COMMAND_FAILED},
    // Something stands where the state's new version is written, so it cannot be saved.
    {"its state cannot be saved",
     [](const IsolatedSwitchEnvironment& env) {
         ::mkdir((env.statePath(2) + ".tmp").c_str(), 0700);
     },
     PS_ERROR_GUARD_NOT_SAVED},
};

TEST_F(Failsafe, ARefusedOffDoesNotCancelTheEarlierFailsafeWhenTheProgramIsKilled) {
    for (const Refusal& refusal : refusals) {
        std::filesystem::remove(log);
        writeDevice(1);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            tdInit();
            const int results[2] = {tdTurnOff(2), (refusal.arrange(env), tdTurnOff(2))};
            ::write(pipeFds[1], results, sizeof results);
            ::pause(); // killed here, before any on
            ::_exit(0);
        }
        int results[2] = {-100, -100};
        ASSERT_EQ(::read(pipeFds[0], results, sizeof results),
                  static_cast<ssize_t>(sizeof results));
        ::kill(program, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        std::filesystem::remove(env.statePath(2) + ".tmp");
        EXPECT_EQ(results[0], PS_SUCCESS) << refusal.label;
        EXPECT_EQ(results[1], refusal.expected) << refusal.label;
        waitForHelpers();
        EXPECT_EQ(switchtest::readFile(log), "off\non\n") << refusal.label;
        tdInit();
        EXPECT_EQ(tdLastSentCommand(2, 3), PS_METHOD_TURNON) << refusal.label;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
}

// The fail-safe switches on with the command the library had when the off went out, whatever
// became of the file since the library read it.
TEST_F(Failsafe, SwitchesOnWithTheCommandOfItsOffWhateverBecameOfTheFile) {
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"edited",
         [this] {
             writeDevice(1, "edited-on");
         }},
        {"removed",
         [this] {
             std::filesystem::remove(env.configPath());
         }},
    };
    for (const auto& [label, change] : changes) {
        std::filesystem::remove(log);
        writeDevice(1);
        tdInit();
        change();
        EXPECT_EQ(tdTurnOff(2), PS_SUCCESS) << label;
        waitForHelpers();
        EXPECT_EQ(switchtest::readFile(log), "off\non\n") << label;
    }
}

// A host that ignores SIGCHLD (the kernel reaps its children) still gets its off, with the
// fail-safe started, and its on.
TEST_F(Failsafe, WorksInAHostThatIgnoresChildren) {
    writeDevice(600);
    const int code = switchtest::runInChildWithin(std::chrono::seconds(30), [] {
        ::signal(SIGCHLD, SIG_IGN);
        tdInit();
        const int off = tdTurnOff(2);
        const int on = tdTurnOn(2);
        return (off == PS_SUCCESS ? 0 : 1) | (on == PS_SUCCESS ? 0 : 2) |
               (::signal(SIGCHLD, SIG_IGN) == SIG_IGN ? 0 : 4);
    });
    EXPECT_EQ(code, 0) << "1: off failed, 2: on failed, 4: disposition changed";
    EXPECT_EQ(switchtest::readFile(log), "off\non\n");
}

} // namespace
