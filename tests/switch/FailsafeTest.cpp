// The fail-safe: after an off, the device comes back on by itself unless an on came first,
// also when the program that sent the off is killed.
#include "SwitchTestSupport.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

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

    // A device whose on command can be made to fail once: while the file "fail-next-on"
    // exists, the on removes it and fails.
    void writeDevice(int failsafeSeconds) const {
        const std::string failFlag = env.dir.file("fail-next-on");
        env.writeConfig(
            "[[device]]\nid = 2\nname = \"ROUTERN\"\n"
            "on = [\"/bin/sh\", \"-c\", \"if [ -e \\\"$1\\\" ]; then rm \\\"$1\\\"; exit 1; fi; "
            "echo on >> \\\"$0\\\"\", \"" +
            log + "\", \"" + failFlag +
            "\"]\n"
            "off = [\"/bin/sh\", \"-c\", \"echo off >> \\\"$0\\\"\", \"" +
            log + "\"]\nfailsafe_on_after = " + std::to_string(failsafeSeconds) + "\n");
    }

    // Waits until every helper has finished (they are adopted by this process).
    static void waitForHelpers() { switchtest::reapChildrenWithin(30s); }
};

TEST_F(Failsafe, SwitchesOnAfterItsDelayWhenTheProgramIsKilledBetweenOffAndOn) {
    writeDevice(1);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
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
    EXPECT_GE(std::chrono::steady_clock::now() - offAt, 900ms);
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

struct HelperArguments {
    const char* label;
    std::vector<std::string> arguments;
};

// The helper takes only a device id and a serial, and switches only what the configuration
// says, with the delay the configuration gives.
TEST_F(Failsafe, TheHelperRefusesAnythingButAConfiguredFailsafeDevice) {
    env.writeConfig("[[device]]\nid = 1\nname = \"plain\"\non = [\"/bin/sh\", \"-c\", \"echo on "
                    ">> \\\"$0\\\"\", \"" +
                    log + "\"]\n");
    const HelperArguments cases[] = {
        {"no arguments", {}},
        {"a device without fail-safe", {"--device", "1", "--serial", "1"}},
        {"an unknown device", {"--device", "7", "--serial", "1"}},
        {"a negative device", {"--device", "-1", "--serial", "1"}},
        {"a command instead of an id", {"--device", "/bin/sh", "--serial", "1"}},
        {"extra arguments", {"--device", "1", "--serial", "1", "/bin/sh"}},
        {"swapped options", {"--serial", "1", "--device", "1"}},
    };
    for (const HelperArguments& c : cases) {
        std::vector<std::string> argv{ROUTERKEEPER_FAILSAFE_HELPER};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const switchtest::ProgramResult result = switchtest::runProgram(argv, env.dir.path());
        EXPECT_EQ(result.exitStatus, 2) << c.label;
        EXPECT_FALSE(result.err.empty()) << c.label;
    }
    waitForHelpers();
    EXPECT_FALSE(switchtest::fileExists(log));
}

} // namespace
