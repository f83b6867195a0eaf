// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "EOutOfResources.h"
#include "TApplication.h"
#include "TTimer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace {

// Records when each tick came, counted from the moment the test starts its clock.
struct TickRecorder {
    // The lambda keeps a pointer to this recorder. The connection hangs on the context member, so
    // it ends when the recorder is destroyed and a later tick cannot reach freed memory. The clock
    // starts here, so a test that measures time creates the recorder just before it enables the
    // timer.
    explicit TickRecorder(TTimer& timer) {
        QObject::connect(&timer, &TTimer::Tick, &context, [this](QObject* sender) {
            senders.push_back(sender);
            times.push_back(clock.elapsed());
        });
        clock.start();
    }
    QObject context;
    QElapsedTimer clock;
    // Both lists grow together: entry i of each belongs to the same tick.
    std::vector<QObject*> senders;
    std::vector<qint64> times;
};

// Lets the event loop run until the first tick or until the limit has passed.
void WaitForFirstTick(const TickRecorder& recorder, int limitMs) {
    (void)QTest::qWaitFor([&] { return !recorder.times.empty(); }, limitMs);
}

// Sleeps without running the event loop, unlike QTest::qWait, so a tick that falls due meanwhile
// stays pending.
void BusyFor(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(Timer, IsCreatedDisabledAndStillWithADefaultInterval) {
    TTimer timer;
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 1000);
    EXPECT_FALSE(timer.IsCountingDown());
}

TEST(Timer, TicksAfterEachFullIntervalAndNamesItselfAsSender) {
    TTimer timer;
    TickRecorder ticks(timer);
    // The clock is already running at this point, which can only make the measured times longer.
    // The lower bounds below allow 5 ms for an early timer, and there is no upper bound that a
    // slow machine could miss.
    timer.SetInterval(100);
    timer.SetEnabled(true);
    (void)QTest::qWaitFor([&] { return ticks.times.size() >= 3; }, 5000);
    timer.SetEnabled(false);
    // Fatal, because the lines below index up to the third tick.
    ASSERT_GE(ticks.times.size(), 3u);
    EXPECT_GE(ticks.times[0], 95);
    EXPECT_GE(ticks.times[2], 295);
    EXPECT_EQ(ticks.senders[0], &timer);
}

// Zero means no countdown at all, although the timer counts as enabled. This differs from QTimer,
// where an interval of zero fires on every pass of the event loop.
TEST(Timer, EnabledWithIntervalZeroNeverTicks) {
    TTimer timer;
    TickRecorder ticks(timer);
    timer.SetInterval(0);
    timer.SetEnabled(true);
    EXPECT_FALSE(timer.IsCountingDown());
    QTest::qWait(300);
    EXPECT_TRUE(ticks.times.empty());
}

// What a test does in the middle of a running 2000 ms countdown, and when the first tick may
// then come (counted from the start of the countdown).
struct MidwayCase {
    const char* name;
    std::function<void(TTimer&)> midway;
    // The first tick must come at or after earliestMs and strictly before latestMs.
    qint64 earliestMs;
    qint64 latestMs;
};

void PrintTo(const MidwayCase& c, std::ostream* out) {
    *out << c.name;
}

class TimerChangeMidway : public ::testing::TestWithParam<MidwayCase> {};

// The interval is set before the recorder starts its clock, and enabling follows at once, so
// recorded times are close to the age of the first countdown.
TEST_P(TimerChangeMidway, DecidesWhetherTheCountdownStartsAfresh) {
    const MidwayCase& c = GetParam();
    TTimer timer;
    timer.SetInterval(2000);
    TickRecorder ticks(timer);
    timer.SetEnabled(true);
    // This wait runs the event loop, so a tick that came too early would be recorded and caught by
    // the next check.
    QTest::qWait(1000);
    ASSERT_TRUE(ticks.times.empty()) << "ticked before the interval had passed";
    c.midway(timer);
    WaitForFirstTick(ticks, 8000);
    timer.SetEnabled(false);
    ASSERT_FALSE(ticks.times.empty()) << "never ticked";
    EXPECT_GE(ticks.times.front(), c.earliestMs);
    EXPECT_LT(ticks.times.front(), c.latestMs);
}

// The change happens about 1000 ms into the countdown. An undisturbed countdown ends near 2000, so
// 1995 to 2800 accepts it and shuts out a restart, which cannot end before about 1000 + 2000 =
// 3000. Restarts therefore begin at 2995. The shorter interval is due near 1000 + 200 = 1200, and
// its limit of 1900 lies below the end of the old countdown.
INSTANTIATE_TEST_SUITE_P(
    Rules, TimerChangeMidway,
    ::testing::Values(MidwayCase{"NothingDone", [](TTimer&) {}, 1995, 2800},
                      MidwayCase{"SameEnabledKeepsTheCountdown",
                                 [](TTimer& timer) { timer.SetEnabled(true); }, 1995, 2800},
                      MidwayCase{"SameIntervalKeepsTheCountdown",
                                 [](TTimer& timer) { timer.SetInterval(2000); }, 1995, 2800},
                      MidwayCase{"NewIntervalRestartsTheCountdown",
                                 [](TTimer& timer) { timer.SetInterval(2001); }, 2995, 8000},
                      MidwayCase{"DisableAndEnableRestartsTheCountdown",
                                 [](TTimer& timer) {
                                     timer.SetEnabled(false);
                                     timer.SetEnabled(true);
                                 },
                                 2995, 8000},
                      MidwayCase{"IntervalThereAndBackRestartsTheCountdown",
                                 [](TTimer& timer) {
                                     // The interval ends where it began, but each call is a change
                                     // of its own, so the countdown starts afresh all the same.
                                     timer.SetInterval(5000);
                                     timer.SetInterval(2000);
                                 },
                                 2995, 8000},
                      MidwayCase{"ShorterIntervalCountsFromTheChange",
                                 [](TTimer& timer) { timer.SetInterval(200); }, 1195, 1900}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Both intervals are far shorter than the 300 ms wait, so a countdown started by mistake would
// show as a tick.
TEST(Timer, ChangingTheIntervalOfADisabledTimerStartsNothing) {
    TTimer timer;
    TickRecorder ticks(timer);
    timer.SetInterval(50);
    timer.SetInterval(60);
    EXPECT_FALSE(timer.IsCountingDown());
    QTest::qWait(300);
    EXPECT_TRUE(ticks.times.empty());
}

TEST(Timer, EnablingWaitsOneFullIntervalFirst) {
    TTimer timer;
    timer.SetInterval(400);
    TickRecorder ticks(timer);
    timer.SetEnabled(true);
    WaitForFirstTick(ticks, 4000);
    timer.SetEnabled(false);
    ASSERT_FALSE(ticks.times.empty());
    EXPECT_GE(ticks.times.front(), 395);
}

// Six intervals pass during the sleep, yet no tick runs until the messages are processed. The test
// asks for at least one tick then and leaves open whether the missed ones are made up.
TEST(Timer, TickDueWhileTheThreadIsBusyIsHandledAtTheNextMessageProcessing) {
    TTimer timer;
    timer.SetInterval(50);
    TickRecorder ticks(timer);
    timer.SetEnabled(true);
    BusyFor(300);
    EXPECT_TRUE(ticks.times.empty()) << "a tick ran while the thread was busy";
    TApplication::ProcessMessages();
    timer.SetEnabled(false);
    EXPECT_GE(ticks.times.size(), 1u);
}

// Disabling must also discard a tick that is already due. The extra 200 ms would reveal one that
// was merely delayed.
TEST(Timer, TimerDisabledBeforeTheMessagesAreProcessedDoesNotTick) {
    TTimer timer;
    timer.SetInterval(50);
    TickRecorder ticks(timer);
    timer.SetEnabled(true);
    BusyFor(300);
    timer.SetEnabled(false);
    TApplication::ProcessMessages();
    QTest::qWait(200);
    EXPECT_TRUE(ticks.times.empty());
}

TEST(Timer, TimerRestartedBeforeTheMessagesAreProcessedDoesNotTickEarly) {
    TTimer timer;
    timer.SetInterval(50);
    TickRecorder ticks(timer);
    timer.SetEnabled(true);
    BusyFor(300);
    // The due tick belongs to the old countdown; the new one has a full interval to go.
    timer.SetInterval(2000);
    TApplication::ProcessMessages();
    EXPECT_TRUE(ticks.times.empty());
    timer.SetEnabled(false);
}

// Where the system gives no timers: Qt refuses every timer to a thread that has no event
// dispatcher, and a thread it did not start has none until an event loop is made there. The
// steps run in such a thread, and the test waits for them.
void WhereTimersAreRefused(const std::function<void()>& steps) {
    // Joining before the return lets the steps capture the test's locals by reference. An
    // exception that left the steps would end the whole program, so they have to catch what they
    // provoke.
    std::thread(steps).join();
}

// A refused change, and what the timer holds after it.
struct RefusalCase {
    const char* name;
    // Brings the timer to the state before the change under test. It runs outside the try block,
    // so it must deal with its own exceptions.
    std::function<void(TTimer&)> prepare;
    std::function<void(TTimer&)> change;
    int intervalAfter;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class TimerRefused : public ::testing::TestWithParam<RefusalCase> {};

// The timer is created, used and destroyed inside the thread, since a QObject's timers belong to
// the thread it lives in. A refusal does not roll back: afterwards the timer holds the new value
// and counts as enabled, but no countdown runs.
TEST_P(TimerRefused, ChangeFailsWithNotEnoughTimersAndKeepsTheNewValue) {
    const RefusalCase& c = GetParam();
    WhereTimersAreRefused([&c] {
        TTimer timer;
        c.prepare(timer);
        try {
            c.change(timer);
            ADD_FAILURE() << "the change did not fail";
        } catch (const EOutOfResources& error) {
            EXPECT_STREQ(error.what(), "Not enough timers available");
        }
        EXPECT_FALSE(timer.IsCountingDown());
        EXPECT_TRUE(timer.Enabled());
        EXPECT_EQ(timer.Interval(), c.intervalAfter);
    });
}

// The second row needs a timer that is enabled but idle, so its preparation provokes a refusal
// first. Changing 60000 to 100000 then asks for a timer again and fails again.
INSTANTIATE_TEST_SUITE_P(
    Changes, TimerRefused,
    ::testing::Values(RefusalCase{"Enabling", [](TTimer& timer) { timer.SetInterval(60000); },
                                  [](TTimer& timer) { timer.SetEnabled(true); }, 60000},
                      RefusalCase{"NewIntervalOfAnEnabledTimer",
                                  [](TTimer& timer) {
                                      timer.SetInterval(60000);
                                      EXPECT_THROW(timer.SetEnabled(true), EOutOfResources);
                                  },
                                  [](TTimer& timer) { timer.SetInterval(100000); }, 100000}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Only a change that would start a countdown asks the system, so only such a change can fail.
TEST(TimerRefused, ChangesThatStartNothingDoNotAskTheSystem) {
    WhereTimersAreRefused([] {
        TTimer timer;
        EXPECT_NO_THROW(timer.SetInterval(60000)) << "disabled";
        // The one call here that asks for a timer. It leaves the timer enabled, so the next two
        // calls repeat values already held and do not try again.
        EXPECT_THROW(timer.SetEnabled(true), EOutOfResources);
        EXPECT_NO_THROW(timer.SetEnabled(true)) << "already enabled";
        EXPECT_NO_THROW(timer.SetInterval(60000)) << "the interval it holds";
        EXPECT_NO_THROW(timer.SetEnabled(false));
        EXPECT_NO_THROW(timer.SetInterval(10000)) << "disabled";
        EXPECT_NO_THROW(timer.SetInterval(0));
        EXPECT_NO_THROW(timer.SetEnabled(true)) << "enabled without an interval";
        EXPECT_FALSE(timer.IsCountingDown());
    });
}

TEST(TimerRefused, TheNewValueIsKeptAndALaterChangeCanStartTheTimer) {
    // Set inside the thread and read only after it has been joined, so they need no locking.
    bool startedOnceTheSystemGaveTimers = false;
    bool ticked = false;
    WhereTimersAreRefused([&] {
        TTimer timer;
        timer.SetInterval(100);
        EXPECT_THROW(timer.SetEnabled(true), EOutOfResources);
        EXPECT_TRUE(timer.Enabled());
        EXPECT_EQ(timer.Interval(), 100);
        // An event loop gives the thread its event dispatcher, and with it timers.
        QEventLoop loop;
        // The value has to differ from 100: setting the interval it already holds would start
        // nothing, and the timer would stay idle.
        timer.SetInterval(80);
        startedOnceTheSystemGaveTimers = timer.IsCountingDown();
        QObject::connect(&timer, &TTimer::Tick, &loop, [&] {
            ticked = true;
            loop.quit();
        });
        // Ends the loop if no tick arrives, so the test fails instead of hanging.
        QTimer::singleShot(4000, &loop, &QEventLoop::quit);
        loop.exec();
        timer.SetEnabled(false);
    });
    EXPECT_TRUE(startedOnceTheSystemGaveTimers);
    EXPECT_TRUE(ticked);
}

} // namespace
