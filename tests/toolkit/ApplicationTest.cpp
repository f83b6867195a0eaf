// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "Controls.h"
#include "EOutOfResources.h"
#include "Sleep.h"
#include "TApplication.h"
#include "TTimer.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// Collects what reaches the application-wide exception event.
struct ExceptionLog {
    // The handler captures `this`, so the log must stay at the address where it was built. It
    // listens from construction until the end of its scope, so tests create it before provoking
    // the exception.
    ExceptionLog() {
        hook.OnException = [this](QObject* sender, const std::exception& error) {
            senders.push_back(sender);
            messages.emplace_back(error.what());
        };
    }
    TApplicationEvents hook;
    std::vector<QObject*> senders;
    std::vector<std::string> messages;
};

// A receiver whose slot does whatever the test asks, called through the message loop.
class Target : public QObject {
    Q_OBJECT
public:
    // May stay empty, in which case Run does nothing.
    std::function<void()> action;
public slots:
    void Run() {
        if (action)
            action();
    }
};

// Only queues the call: the action runs when messages are next processed, and calls posted from
// one thread run in posting order. The target must still exist by then.
void Post(Target& target) {
    QMetaObject::invokeMethod(&target, &Target::Run, Qt::QueuedConnection);
}

TEST(Application, IsTheProgramWideApplicationObject) {
    ASSERT_NE(Application, nullptr);
    EXPECT_EQ(Application, qApp);
}

// The exception is kept as a function that throws it, so that the throw happens inside the slot
// during message handling and can be of any type, even an int.
struct ThrownCase {
    const char* name;
    std::function<void()> thrower;
    std::string expectedMessage;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const ThrownCase& c, std::ostream* out) {
    *out << c.name;
}

class EscapedException : public ::testing::TestWithParam<ThrownCase> {};

// Posts a failing call and then a harmless one, and handles both in a single ProcessMessages. The
// second can run only if the exception is caught around the single message rather than ending the
// whole loop.
TEST_P(EscapedException, ReachesTheExceptionEventOnceAndTheLoopGoesOn) {
    const ThrownCase& c = GetParam();
    ExceptionLog log;
    Target failing;
    failing.action = c.thrower;
    Target following;
    bool followingRan = false;
    following.action = [&] {
        followingRan = true;
    };

    Post(failing);
    Post(following);
    TApplication::ProcessMessages();

    EXPECT_EQ(log.messages, std::vector<std::string>{c.expectedMessage});
    // Asserted rather than expected, since the next line reads element 0.
    ASSERT_EQ(log.senders.size(), 1u);
    EXPECT_EQ(log.senders[0], &failing);
    EXPECT_TRUE(followingRan) << "the message after the failing one was not handled";
}

// The thrown 42 carries no text of its own, so the event receives the fixed "Unknown exception".
// The case names become part of the test names, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EscapedException,
    ::testing::Values(
        ThrownCase{"RuntimeError", [] { throw std::runtime_error("boom"); }, "boom"},
        ThrownCase{"OutOfResources", [] { throw EOutOfResources("Not enough timers available"); },
                   "Not enough timers available"},
        ThrownCase{"LogicError", [] { throw std::logic_error("bad state"); }, "bad state"},
        ThrownCase{"EmptyMessage", [] { throw std::runtime_error(""); }, ""},
        ThrownCase{"MessageWithLineBreak",
                   [] { throw std::runtime_error("Socket Error # 1\r\nOperation not permitted"); },
                   "Socket Error # 1\r\nOperation not permitted"},
        ThrownCase{"NotAStdException", [] { throw 42; }, "Unknown exception"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(Application, ExceptionInATimerTickReachesTheExceptionEvent) {
    ExceptionLog log;
    TTimer timer;
    QObject context;
    QObject::connect(&timer, &TTimer::Tick, &context, [&timer](QObject*) {
        // Stopped before the throw, as nothing after the throw runs. A timer left on would tick
        // again during the later wait and add more messages.
        timer.SetEnabled(false);
        throw std::runtime_error("tick failed");
    });
    timer.SetInterval(20);
    timer.SetEnabled(true);
    (void)QTest::qWaitFor([&] { return !log.messages.empty(); }, 5000);
    // Five more intervals of 20 ms, in which a second tick or a repeated report would show up.
    QTest::qWait(100);
    EXPECT_EQ(log.messages, std::vector<std::string>{"tick failed"});
    // The reported sender is the timer that emitted the signal, not the context object that the
    // handler is connected through.
    EXPECT_EQ(log.senders.at(0), &timer);
}

TEST(Application, ExceptionInAClickReachesTheExceptionEvent) {
    ExceptionLog log;
    QPushButton button(QStringLiteral("Go"));
    button.resize(80, 25);
    button.show();
    QObject::connect(&button, &QPushButton::clicked, &button,
                     [] { throw std::runtime_error("click failed"); });
    // The simulated press and release are delivered directly, so the handler has run when this
    // returns and no ProcessMessages is needed.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(log.messages, std::vector<std::string>{"click failed"});
    // The button is usable again: a second click comes through as well.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(log.messages.size(), 2u);
    // The exception left the handler while the release was being handled, so this checks that the
    // button did not stay drawn as pressed.
    EXPECT_FALSE(button.isDown());
}

// The failing hook is registered between two logs. Whether hooks are told in order of registration
// or in reverse, one log comes after the failing one and would miss the message if the failure
// stopped the round. Each log holds just "once", so "hook failed" is not reported in turn.
TEST(Application, EveryHookHearsOfTheExceptionAndAFailingHookStaysInside) {
    ExceptionLog first;
    TApplicationEvents failingHook;
    failingHook.OnException = [](QObject*, const std::exception&) {
        throw std::runtime_error("hook failed");
    };
    ExceptionLog last;
    Application->HandleException(nullptr, std::runtime_error("once"));
    EXPECT_EQ(first.messages, std::vector<std::string>{"once"});
    EXPECT_EQ(last.messages, std::vector<std::string>{"once"});
}

TEST(Application, AHookThatIsGoneHearsNothing) {
    ExceptionLog stays;
    // Declared outside the block because the hook's handler refers to it and the test reads it
    // after the hook is destroyed.
    std::vector<std::string> heardByGone;
    {
        TApplicationEvents gone;
        gone.OnException = [&](QObject*, const std::exception& e) {
            heardByGone.push_back(e.what());
        };
    }
    Application->HandleException(nullptr, std::runtime_error("later"));
    EXPECT_TRUE(heardByGone.empty());
    EXPECT_EQ(stays.messages, std::vector<std::string>{"later"});
}

// Dispatch calls the handler before it returns. The first handler counts its step and then throws,
// the second runs normally, so `steps` reaches 2 with one message logged.
TEST(Application, DispatchRunsTheHandlerAndCatchesWhatEscapes) {
    ExceptionLog log;
    int steps = 0;
    QObject sender;
    Dispatch(&sender, [&] {
        ++steps;
        throw std::runtime_error("creation failed");
    });
    Dispatch(&sender, [&] { ++steps; });
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(log.messages, std::vector<std::string>{"creation failed"});
    EXPECT_EQ(log.senders.at(0), &sender);
}

TEST(Form, ACreationHandlerThatFailsIsReportedAndTheFormStillOpens) {
    ExceptionLog log;
    TForm form;
    std::vector<std::string> steps;
    QObject::connect(&form, &TForm::OnCreate, &form, [&](QObject*) {
        steps.push_back("before");
        throw std::runtime_error("no library");
    });
    // Qt runs direct connections in the order they were made. The exception from the first handler
    // ends the signal, so this second one never adds "after".
    QObject::connect(&form, &TForm::OnCreate, &form, [&](QObject*) { steps.push_back("after"); });
    form.DoCreate();
    EXPECT_EQ(steps, std::vector<std::string>{"before"})
        << "the handler did not stop at the failure";
    EXPECT_EQ(log.messages, std::vector<std::string>{"no library"});
    // DoCreate has returned normally despite the failure, so the form can be shown as usual.
    form.show();
    EXPECT_TRUE(form.isVisible());
}

TEST(Form, CloseRunsTheCloseHandlerAndCloses) {
    ExceptionLog log;
    TForm form;
    form.show();
    int closeHandlerRuns = 0;
    QObject::connect(&form, &TForm::OnClose, &form, [&](QObject* sender, TCloseAction& action) {
        EXPECT_EQ(sender, &form);
        // caHide is the action the handler is given; leaving it unchanged lets the form close.
        EXPECT_EQ(action, TCloseAction::caHide);
        ++closeHandlerRuns;
    });
    EXPECT_TRUE(form.close());
    EXPECT_EQ(closeHandlerRuns, 1);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(log.messages.empty());
}

// The handler throws without changing the action, so the form closes as it would with a handler
// that does nothing, and close() still returns true.
TEST(Form, AFailingCloseHandlerIsReportedAndTheFormClosesAllTheSame) {
    ExceptionLog log;
    TForm form;
    form.show();
    QObject::connect(&form, &TForm::OnClose, &form,
                     [](QObject*, TCloseAction&) { throw std::runtime_error("close failed"); });
    EXPECT_TRUE(form.close());
    EXPECT_EQ(log.messages, std::vector<std::string>{"close failed"});
    EXPECT_FALSE(form.isVisible());
}

// The action is passed by reference, so the handler's caNone gets back to the form, which then
// refuses the close: close() returns false and the form stays visible.
TEST(Form, CloseActionNoneKeepsTheFormOpen) {
    TForm form;
    form.show();
    QObject::connect(&form, &TForm::OnClose, &form,
                     [](QObject*, TCloseAction& action) { action = TCloseAction::caNone; });
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.isVisible());
}

TEST(ProcessMessages, RunsDueTicksPostedClicksAndACloseRequest) {
    TTimer timer;
    int ticks = 0;
    QObject context;
    QObject::connect(&timer, &TTimer::Tick, &context, [&](QObject*) {
        // Turned off in its first tick, so the count cannot go beyond 1 however late the messages
        // are processed.
        timer.SetEnabled(false);
        ++ticks;
    });
    QPushButton button(QStringLiteral("Go"));
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, &context, [&] { ++clicks; });
    TForm form;
    form.show();
    int closes = 0;
    QObject::connect(&form, &TForm::OnClose, &context, [&](QObject*, TCloseAction&) { ++closes; });

    timer.SetInterval(30);
    timer.SetEnabled(true);
    // Both calls are queued rather than made, so neither the click nor the close happens before
    // ProcessMessages.
    QMetaObject::invokeMethod(&button, &QPushButton::click, Qt::QueuedConnection);
    QMetaObject::invokeMethod(&form, &QWidget::close, Qt::QueuedConnection);
    // qSleep blocks without running the event loop, unlike qWait, which would deliver the waiting
    // messages here. After 200 ms the 30 ms timer is well overdue.
    QTest::qSleep(200); // the tick comes due while nothing processes messages
    EXPECT_EQ(ticks + clicks + closes, 0);

    // A single call has to deal with all three kinds: the overdue tick, the queued click and the
    // queued close.
    TApplication::ProcessMessages();
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(form.isVisible());
}

TEST(ProcessMessages, ReturnsAtOnceWhenNothingIsPending) {
    TTimer timer;
    timer.SetInterval(3000);
    timer.SetEnabled(true); // not due for a long while: waiting for it would show
    // Clears whatever is already waiting, so that the timed call below starts with nothing due.
    TApplication::ProcessMessages();
    QElapsedTimer clock;
    clock.start();
    TApplication::ProcessMessages();
    // Half of the timer's 3000 ms: a call that waited for the tick would go well past it, while a
    // slow machine still has ample room.
    EXPECT_LT(clock.elapsed(), 1500);
    timer.SetEnabled(false);
}

TEST(Sleep, BlocksTheThreadWithoutHandlingMessages) {
    TTimer timer;
    int ticks = 0;
    QObject context;
    QObject::connect(&timer, &TTimer::Tick, &context, [&](QObject*) {
        timer.SetEnabled(false);
        ++ticks;
    });
    timer.SetInterval(20);
    timer.SetEnabled(true);
    QElapsedTimer clock;
    clock.start();
    Sleep(300);
    // Allows 5 ms less than the 300 asked for, to absorb differences in clock and timer rounding.
    EXPECT_GE(clock.elapsed(), 295);
    EXPECT_EQ(ticks, 0) << "a tick ran during the sleep";
    TApplication::ProcessMessages();
    // The 20 ms interval passed many times during the sleep, yet one tick arrives: the timer turns
    // itself off in the first, which was held back until messages were processed.
    EXPECT_EQ(ticks, 1);
}

} // namespace

#include "ApplicationTest.moc"
