// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The power-cycle: off, off, on, on through the switch, each stage shown and logged, the pauses
// between them, the message pumps, and the wait before the next check.
#include "KeeperFixture.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QMetaObject>

#include <chrono>
#include <thread>

namespace keepertest {
namespace {

// What the window showed and the switch had received when a pump let a posted call run.
struct Snapshot {
    QString caption;
    QColor colour;
    std::vector<std::string> commands;
    qsizetype logLines;
};

class PowerCycle : public KeeperTest {
protected:
    // Posts a call that records a snapshot at the next message pump.
    void SnapshotAtNextPump(std::vector<Snapshot>& into) {
        QMetaObject::invokeMethod(
            window.get(),
            [this, &into] {
                into.push_back({Caption(), Colour(), SwitchCommands(), LogMessages().size()});
            },
            Qt::QueuedConnection);
    }
};

TEST_F(PowerCycle, PausesThroughThePlatformsSleepAlone) {
    StartWithRouterSwitch();
    QElapsedTimer clock;
    clock.start();
    ClickRestart();
    EXPECT_EQ(sleeps, (std::vector<unsigned>{500, 2000, 500}));
    // The real pauses would take three seconds.
    EXPECT_LT(clock.elapsed(), 2500) << "the window slept on its own as well";
}

TEST_F(PowerCycle, SwitchesOffOffOnOnWithItsPausesCaptionsAndLines) {
    StartWithRouterSwitch();
    std::vector<Snapshot> atPumps;
    std::vector<std::vector<std::string>> commandsAtSleeps;
    // A call posted now runs at the first pump; each sleep posts the next one.
    SnapshotAtNextPump(atPumps);
    onSleep = [&](unsigned) {
        commandsAtSleeps.push_back(SwitchCommands());
        SnapshotAtNextPump(atPumps);
    };
    ClickRestart();

    EXPECT_EQ(sleeps, (std::vector<unsigned>{500, 2000, 500}));
    using C = std::vector<std::string>;
    ASSERT_EQ(commandsAtSleeps.size(), 3u);
    EXPECT_EQ(commandsAtSleeps[0], (C{"tdTurnOff"}));
    EXPECT_EQ(commandsAtSleeps[1], (C{"tdTurnOff", "tdTurnOff"}));
    EXPECT_EQ(commandsAtSleeps[2], (C{"tdTurnOff", "tdTurnOff", "tdTurnOn"}));
    EXPECT_EQ(SwitchCommands(), (C{"tdTurnOff", "tdTurnOff", "tdTurnOn", "tdTurnOn"}));
    for (const SwitchCall& call : ScriptedSwitch::journal()) {
        if (call.function == "tdTurnOn" || call.function == "tdTurnOff") {
            EXPECT_EQ(call.arguments, std::vector<int>{5});
        }
    }

    // Three pumps: after the first line, after the off line, after the on line. The second
    // sleep's call waits for the third pump; the last sleep's call finds no pump left.
    ASSERT_EQ(atPumps.size(), 3u);
    EXPECT_EQ(atPumps[0].caption, QStringLiteral("Router not found, resetting..."));
    EXPECT_EQ(atPumps[0].colour, clRed);
    EXPECT_TRUE(atPumps[0].commands.empty());
    EXPECT_EQ(atPumps[0].logLines, 1);
    EXPECT_EQ(atPumps[1].caption, QStringLiteral("Router turned off..."));
    EXPECT_EQ(atPumps[1].colour, clRed);
    EXPECT_EQ(atPumps[1].commands, (C{"tdTurnOff"}));
    EXPECT_EQ(atPumps[1].logLines, 2);
    // Caption, line and colour change before this pump: never a red "Router turned on...".
    EXPECT_EQ(atPumps[2].caption, QStringLiteral("Router turned on..."));
    EXPECT_EQ(atPumps[2].colour, clOrange);
    EXPECT_EQ(atPumps[2].commands, (C{"tdTurnOff", "tdTurnOff", "tdTurnOn"}));
    EXPECT_EQ(atPumps[2].logLines, 3);

    EXPECT_EQ(LogMessages(), (QStringList{" - Router not found, resetting...",
                                          " - Router turned Off", " - Router turned On"}));
    EXPECT_EQ(Caption(), QStringLiteral("Router turned on..."));
    EXPECT_EQ(Colour(), clOrange);
    EXPECT_TRUE(window->Timer1->Enabled());
    EXPECT_EQ(window->Timer1->Interval(), 100000);
    EXPECT_FALSE(window->pingtimer->Enabled());
    EXPECT_TRUE(window->AwaitingRecovery);
}

TEST_F(PowerCycle, WithoutASwitchFoundTheCommandsGoToIdZero) {
    Start({});
    ClickRestart();
    const std::vector<SwitchCall> expected = {
        {"tdTurnOff", {0}}, {"tdTurnOff", {0}}, {"tdTurnOn", {0}}, {"tdTurnOn", {0}}};
    std::vector<SwitchCall> commands;
    for (const SwitchCall& call : ScriptedSwitch::journal()) {
        if (call.function == "tdTurnOn" || call.function == "tdTurnOff")
            commands.push_back(call);
    }
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(LogMessages().size(), 3);
}

TEST_F(PowerCycle, ALibraryThatFailsEveryCommandChangesNothing) {
    StartWithRouterSwitch();
    ScriptedSwitch::setTurnResult(-3);
    ClickRestart();
    EXPECT_EQ(sleeps, (std::vector<unsigned>{500, 2000, 500}));
    EXPECT_EQ(SwitchCommands().size(), 4u);
    EXPECT_EQ(LogMessages(), (QStringList{" - Router not found, resetting...",
                                          " - Router turned Off", " - Router turned On"}));
    EXPECT_TRUE(window->Timer1->Enabled());
    EXPECT_EQ(window->Timer1->Interval(), 100000);
}

// How long the countdown a timer runs has left, as the event loop keeps it; -1 when it runs none.
int RemainingMs(QObject* timer) {
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance(timer->thread());
    // Qt 6.8 names the timer list's entries anew; the list and its ids stay the same.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const auto timers = loop->registeredTimers(timer);
    const int remaining = timers.size() == 1 ? loop->remainingTime(timers.front().timerId) : -1;
    QT_WARNING_POP
    return remaining;
}

// The four ways the check timer can stand when the cycle re-arms it.
struct RearmCase {
    const char* name;
    bool enabledBefore;
    int intervalBefore;
    bool countdownRestarted;
};

void PrintTo(const RearmCase& c, std::ostream* out) {
    *out << c.name;
}

class Rearming : public PowerCycle, public ::testing::WithParamInterface<RearmCase> {};

TEST_P(Rearming, EndsWithTheLongWaitAndRestartsOnlyWhatChanged) {
    const RearmCase& c = GetParam();
    Start({});
    window->Timer1->SetInterval(c.intervalBefore);
    window->Timer1->SetEnabled(c.enabledBefore);
    // Part of a running countdown passes first, so that a fresh one shows as the longer one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int remainingBefore = RemainingMs(window->Timer1);
    ClickRestart();
    const int remainingAfter = RemainingMs(window->Timer1);

    if (c.countdownRestarted)
        EXPECT_GT(remainingAfter, remainingBefore);
    else
        EXPECT_LE(remainingAfter, remainingBefore) << "the running countdown started again";
    EXPECT_TRUE(window->Timer1->Enabled());
    EXPECT_EQ(window->Timer1->Interval(), 100000);
    EXPECT_TRUE(window->Timer1->IsCountingDown());
    EXPECT_TRUE(window->AwaitingRecovery);
    // The box is never changed by the cycle.
    EXPECT_FALSE(window->CheckBox1->isChecked());
}

INSTANTIATE_TEST_SUITE_P(
    TimerStates, Rearming,
    ::testing::Values(RearmCase{"AfterTheWatchdogCheckTimerOff", false, 60000, true},
                      RearmCase{"CheckTimerOffWithTheLongInterval", false, 100000, true},
                      RearmCase{"CheckTimerRunningNormally", true, 60000, true},
                      RearmCase{"EarlierLongWaitStillRunning", true, 100000, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(PowerCycle, RestartWhileAWatchdogIsPendingRunsExactlyOneCycle) {
    StartWithRouterSwitch();
    stack->QueueTimeout();
    Tick();
    ASSERT_TRUE(window->pingtimer->Enabled());
    ClickRestart();
    EXPECT_FALSE(window->pingtimer->Enabled());
    EXPECT_EQ(SwitchCommands().size(), 4u);
}

TEST_F(PowerCycle, RestartClickedDuringAPumpRunsASecondCycleInsideTheFirst) {
    StartWithRouterSwitch();
    window->show();
    int posted = 0;
    onSleep = [&](unsigned ms) {
        // During the first cycle's first pause the user clicks "Restart router" again.
        if (ms == 500 && posted++ == 0)
            QMetaObject::invokeMethod(window->Button2, &QPushButton::click, Qt::QueuedConnection);
    };
    ClickRestart();

    using C = std::vector<std::string>;
    EXPECT_EQ(SwitchCommands(), (C{"tdTurnOff",                                      // first
                                   "tdTurnOff", "tdTurnOff", "tdTurnOn", "tdTurnOn", // second
                                   "tdTurnOff", "tdTurnOn", "tdTurnOn"}));           // first
    EXPECT_EQ(sleeps.size(), 6u);
    EXPECT_EQ(LogMessages().size(), 6);
    EXPECT_TRUE(window->Timer1->Enabled());
    EXPECT_EQ(window->Timer1->Interval(), 100000);
    EXPECT_TRUE(window->AwaitingRecovery);
}

TEST_F(PowerCycle, ClosingTheWindowDuringAPumpClosesTheLibraryAndTheCycleStillSwitchesOn) {
    StartWithRouterSwitch();
    window->show();
    int posted = 0;
    onSleep = [&](unsigned ms) {
        if (ms == 500 && posted++ == 0)
            QMetaObject::invokeMethod(window.get(), &QWidget::close, Qt::QueuedConnection);
    };
    ClickRestart();

    using C = std::vector<std::string>;
    EXPECT_EQ(SwitchCommands(), (C{"tdTurnOff", "tdClose", "tdTurnOff", "tdTurnOn", "tdTurnOn"}));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(LogMessages().size(), 3);
}

TEST_F(PowerCycle, ACheckDueAtAPumpRunsInsideTheCycleAndItsWatchdogOutlivesIt) {
    StartWithRouterSwitch();
    window->show();
    int posted = 0;
    onSleep = [&](unsigned ms) {
        if (ms == 500 && posted++ == 0) {
            stack->QueueTimeout();
            QMetaObject::invokeMethod(
                window.get(), [this] { Tick(); }, Qt::QueuedConnection);
        }
    };
    ClickRestart();
    // The nested check armed the watchdog after the cycle's first step disarmed it.
    EXPECT_TRUE(window->pingtimer->Enabled());
    EXPECT_EQ(window->pingtimer->Interval(), 10000);
    EXPECT_TRUE(LogMessages().contains(
        QStringLiteral(" - No answer from 192.168.0.9: Timeout after 5000ms")));
    // The cycle's later steps still set their own caption and the long wait.
    EXPECT_EQ(Caption(), QStringLiteral("Router turned on..."));
    EXPECT_EQ(window->Timer1->Interval(), 100000);
}

TEST_F(PowerCycle, AFailingStepEndsTheCycleThere) {
    StartWithRouterSwitch();
    window->show();
    ScriptedSwitch::throwOn("tdTurnOn", "transmitter gone");
    QTest::mouseClick(window->Button2, Qt::LeftButton);
    EXPECT_EQ(LogMessages(),
              (QStringList{" - Router not found, resetting...", " - Router turned Off",
                           " - General Exception: transmitter gone"}));
    EXPECT_EQ(SwitchCommands(), (std::vector<std::string>{"tdTurnOff", "tdTurnOff", "tdTurnOn"}));
    EXPECT_FALSE(window->AwaitingRecovery);
    EXPECT_EQ(window->Timer1->Interval(), 60000);
}

} // namespace
} // namespace keepertest
