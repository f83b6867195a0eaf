// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The keep-alive monitor: periodic checks, the manual ping, the box and the reply.
#include "KeeperFixture.h"

#include "IdException.h"
#include "RouterRules.h"

#include <QElapsedTimer>

namespace keepertest {
namespace {

// Where the monitor stands, read from the two timers, the flag and the panel.
struct Situation {
    bool checkTimerEnabled;
    // The interval is compared even while the timer is off, because it is kept for the next start.
    // Stopped expects 60000, while the row that unticks the box after a reset expects a
    // switched-off timer still holding 100000.
    int checkInterval;
    bool watchdogArmed;
    bool awaitingRecovery;
};

// Backs the EXPECT_EQ on whole situations. All four fields take part, so a new field has to be
// added here, in PrintTo and in the constants below, or a difference in it would pass unnoticed.
bool operator==(const Situation& a, const Situation& b) {
    return a.checkTimerEnabled == b.checkTimerEnabled && a.checkInterval == b.checkInterval &&
           a.watchdogArmed == b.watchdogArmed && a.awaitingRecovery == b.awaitingRecovery;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Situation. Without it, a failed comparison would print raw bytes instead of the two timers'
// states.
void PrintTo(const Situation& s, std::ostream* out) {
    *out << "{check " << (s.checkTimerEnabled ? "on" : "off") << " " << s.checkInterval
         << " ms, watchdog " << (s.watchdogArmed ? "armed" : "off") << ", awaiting "
         << s.awaitingRecovery << "}";
}

// The values follow the field order: check timer on, its interval, watchdog armed, recovery
// awaited. Stopped and WatchdogPending differ only in the third value, since the check timer is
// off in both.
constexpr Situation Stopped{false, 60000, false, false};
constexpr Situation Waiting{true, 60000, false, false};
constexpr Situation WatchdogPending{false, 60000, true, false};
constexpr Situation WaitingAfterReset{true, 100000, false, true};

class Monitor : public KeeperTest {
protected:
    // Reads the live window and keeps no copy, so a reply handler can call it in the middle of a
    // ping and catch a state that is gone once the check ends.
    Situation Now() const {
        return {window->Timer1->Enabled(), window->Timer1->Interval(), window->pingtimer->Enabled(),
                window->AwaitingRecovery};
    }

    // Stopped: the switch is missing, nothing runs.
    void StartStopped() { Start({}); }
    // Waiting: the switch was found and the box ticked.
    void StartWaiting() { StartWithRouterSwitch(); }
    // The time-out has to be queued before the tick, because the check takes its scripted answer
    // while Tick runs. Afterwards the check timer is off, the watchdog is armed, and the time-out
    // has left one line in the log.
    void ReachWatchdogPending() {
        StartWaiting();
        stack->QueueTimeout();
        Tick();
    }
    // Goes through a timed-out check first, so the log and the list of sent requests are not empty
    // here. Tests that start from this point compare against a count taken beforehand or look only
    // at the last lines.
    void ReachWaitingAfterReset() {
        ReachWatchdogPending();
        WatchdogTick();
    }
};

TEST_F(Monitor, AGoodReplyToACheckShowsTheAnswerAndWaitsSixtySecondsMore) {
    StartWaiting();
    stack->QueueEchoReply("192.168.0.9", 1);
    Tick();

    EXPECT_EQ(Now(), Waiting);
    EXPECT_EQ(Colour(), clGreen);
    EXPECT_EQ(Caption(), QStringLiteral("192.168.0.9 = 192.168.0.9 Echo 1ms"));
    EXPECT_TRUE(LogMessages().isEmpty());
    // One echo request to the address in the box, 512 bytes with "Echo" in it.
    ASSERT_EQ(stack->Sent().size(), 1u);
    EXPECT_EQ(stack->Sent()[0].Address, (std::array<std::uint8_t, 4>{192, 168, 0, 9}));
    EXPECT_EQ(stack->Sent()[0].Bytes.size(), 512u);
    // The end iterator is exclusive: offsets 12 to 16 give bytes 12, 13, 14 and 15, the four
    // letters of the text.
    EXPECT_EQ(std::string(stack->Sent()[0].Bytes.begin() + 12, stack->Sent()[0].Bytes.begin() + 16),
              "Echo");
}

TEST_F(Monitor, ACheckShowsOrangeAndArmsTheWatchdogBeforeItPings) {
    StartWaiting();
    Situation duringPing{};
    QString captionDuringPing;
    QColor colourDuringPing;
    // Takes the place of the window's own reply handler for this test. It records first and
    // forwards afterwards, so the values are those the check set before any reply was handled.
    // Without the forwarding call the window would never see the time-out.
    window->IdIcmpClient1->SetOnReply([&](TIdComponent& sender, const TReplyStatus& status) {
        duringPing = Now();
        captionDuringPing = Caption();
        colourDuringPing = Colour();
        window->IdIcmpClient1Reply(sender, status);
    });
    stack->QueueTimeout();
    Tick();

    EXPECT_EQ(duringPing, WatchdogPending);
    EXPECT_EQ(window->pingtimer->Interval(), 10000);
    EXPECT_EQ(captionDuringPing, QStringLiteral("Pinging router..."));
    EXPECT_EQ(colourDuringPing, clOrange);
}

TEST_F(Monitor, ATimeOutWritesOneLineAndLeavesTheWatchdogArmed) {
    ReachWatchdogPending();

    EXPECT_EQ(Now(), WatchdogPending);
    EXPECT_EQ(Caption(), QStringLiteral("Pinging router..."));
    EXPECT_EQ(Colour(), clOrange);
    EXPECT_EQ(LogMessages(), QStringList{" - No answer from 192.168.0.9: Timeout after 5000ms"});
}

TEST_F(Monitor, TheWatchdogTickPowerCyclesAndTheNextCheckLogsTheRecovery) {
    ReachWaitingAfterReset();
    EXPECT_EQ(Now(), WaitingAfterReset);

    stack->QueueEchoReply("192.168.0.9", 3);
    Tick();
    EXPECT_EQ(Now(), Waiting);
    EXPECT_EQ(Caption(), QStringLiteral("192.168.0.9 = 192.168.0.9 Echo 3ms"));
    const QStringList log = LogMessages();
    ASSERT_GE(log.size(), 3);
    // Earlier lines come from the timed-out check and the power-cycle, so only the last two are
    // compared. The recovery check writes one line before its ping and one when the answer
    // arrives.
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{" - Pinging router...", " - Router found RT = 3ms"}));

    // Only the first good reply after a reset says so.
    stack->QueueEchoReply("192.168.0.9", 2);
    // With the flag cleared by the first good reply, this check writes neither the pinging line
    // nor the recovery line, so the log keeps its size.
    Tick();
    EXPECT_EQ(LogMessages().size(), log.size());
}

TEST_F(Monitor, WithoutAnswerEveryCheckAfterAResetSaysItIsPingingAgain) {
    ReachWaitingAfterReset();
    const qsizetype before = LogMessages().size();
    stack->QueueTimeout();
    Tick();
    EXPECT_EQ(LogMessages().mid(before),
              (QStringList{" - Pinging router...",
                           " - No answer from 192.168.0.9: Timeout after 5000ms"}));
    // The check itself puts the interval back from 100000 to 60000, even though no answer came.
    // The flag is different: it stays set until a good reply or a manual ping clears it.
    EXPECT_EQ(window->Timer1->Interval(), 60000);
    EXPECT_TRUE(window->AwaitingRecovery);
    // The timed-out check left this timer off, so it is switched on by hand to bring about a
    // second check with the flag still set.
    window->Timer1->SetEnabled(true); // as the next power-cycle would
    stack->QueueTimeout();
    Tick();
    // Both checks after the reset wrote the line. The check that led to the reset ran with the
    // flag clear and wrote none, so the count over the whole log is 2 and not 3.
    EXPECT_EQ(LogMessages().count(" - Pinging router..."), 2);
}

// The ways out of each situation (the table of the monitor), one row each.
struct WayOut {
    // Also becomes the suffix of the generated test's name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    // Both functions take the base class, because MonitorWay, which opens the protected helpers,
    // is itself parameterised by this struct and can only be defined after it.
    std::function<void(Monitor&)> reach;
    std::function<void(Monitor&)> act;
    Situation expected;
};

void PrintTo(const WayOut& w, std::ostream* out) {
    *out << w.name;
}

// Gives the protected helpers to the table's functions.
class MonitorWay : public Monitor, public ::testing::WithParamInterface<WayOut> {
public:
    using Monitor::ClickPing;
    using Monitor::ClickRestart;
    using Monitor::ReachWaitingAfterReset;
    using Monitor::ReachWatchdogPending;
    using Monitor::StartStopped;
    using Monitor::StartWaiting;
    using Monitor::Tick;
    using Monitor::WatchdogTick;
    std::shared_ptr<ScriptedStack>& Stack() { return stack; }
    TfrmKeeperMain& Window() { return *window; }
};

// Checks the end state alone: reach brings the window to the starting situation, act takes one way
// out of it, and all four fields are then compared. Captions and log lines are left to the
// separate tests.
TEST_P(MonitorWay, LeadsWhereTheTableSays) {
    GetParam().reach(*this);
    GetParam().act(*this);
    EXPECT_EQ(Now(), GetParam().expected);
}

auto reachStopped = [](Monitor& m) {
    static_cast<MonitorWay&>(m).StartStopped();
};
auto reachWaiting = [](Monitor& m) {
    static_cast<MonitorWay&>(m).StartWaiting();
};
auto reachPending = [](Monitor& m) {
    static_cast<MonitorWay&>(m).ReachWatchdogPending();
};
auto reachAfterReset = [](Monitor& m) {
    static_cast<MonitorWay&>(m).ReachWaitingAfterReset();
};
// The downcast holds only because LeadsWhereTheTableSays, the one caller of the table's functions,
// passes a MonitorWay. Handing these functions a plain Monitor would be undefined behaviour.
MonitorWay& As(Monitor& m) {
    return static_cast<MonitorWay&>(m);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, MonitorWay,
    ::testing::Values(WayOut{"StoppedBoxTicked", reachStopped,
                             [](Monitor& m) { As(m).Window().CheckBox1->setChecked(true); },
                             Waiting},
                      WayOut{"StoppedManualPingGood", reachStopped,
                             [](Monitor& m) {
                                 As(m).Stack()->QueueEchoReply("192.168.0.9", 1);
                                 As(m).ClickPing();
                             },
                             Waiting},
                      WayOut{"StoppedManualPingTimeOut", reachStopped,
                             [](Monitor& m) {
                                 // A manual ping that times out starts neither timer. Only a
                                 // periodic check arms the watchdog, as the WaitingTickTimeOut row
                                 // shows.
                                 As(m).Stack()->QueueTimeout();
                                 As(m).ClickPing();
                             },
                             Stopped},
                      WayOut{"StoppedRestart", reachStopped,
                             [](Monitor& m) { As(m).ClickRestart(); }, WaitingAfterReset},
                      WayOut{"WaitingTickGood", reachWaiting,
                             [](Monitor& m) {
                                 As(m).Stack()->QueueEchoReply("192.168.0.9", 1);
                                 As(m).Tick();
                             },
                             Waiting},
                      WayOut{"WaitingBoxUnticked", reachWaiting,
                             [](Monitor& m) { As(m).Window().CheckBox1->setChecked(false); },
                             Stopped},
                      WayOut{"WaitingTickTimeOut", reachWaiting,
                             [](Monitor& m) {
                                 As(m).Stack()->QueueTimeout();
                                 As(m).Tick();
                             },
                             WatchdogPending},
                      WayOut{"PendingWatchdogTick", reachPending,
                             [](Monitor& m) { As(m).WatchdogTick(); }, WaitingAfterReset},
                      WayOut{"PendingManualPingGood", reachPending,
                             [](Monitor& m) {
                                 // A good reply to a manual ping also calls off a pending watchdog
                                 // and starts the check timer again, so no power-cycle follows.
                                 As(m).Stack()->QueueEchoReply("192.168.0.9", 1);
                                 As(m).ClickPing();
                             },
                             Waiting},
                      WayOut{"PendingManualPingTimeOut", reachPending,
                             [](Monitor& m) {
                                 // The time-out of a manual ping does not disarm a watchdog that
                                 // an earlier check has armed.
                                 As(m).Stack()->QueueTimeout();
                                 As(m).ClickPing();
                             },
                             WatchdogPending},
                      WayOut{"PendingBoxUntickedWatchdogStillResets", reachPending,
                             [](Monitor& m) {
                                 // Unticking the box does not prevent the reset. The watchdog's
                                 // tick runs the power-cycle and switches the check timer on,
                                 // although the box stays unticked.
                                 As(m).Window().CheckBox1->setChecked(false);
                                 As(m).WatchdogTick();
                             },
                             WaitingAfterReset},
                      WayOut{"AfterResetTickGood", reachAfterReset,
                             [](Monitor& m) {
                                 As(m).Stack()->QueueEchoReply("192.168.0.9", 1);
                                 As(m).Tick();
                             },
                             Waiting},
                      WayOut{"AfterResetManualPingClearsTheFlag", reachAfterReset,
                             [](Monitor& m) {
                                 // The ping stops the check timer, puts 100000 back to 60000 and
                                 // clears the flag whatever the answer is. Only a good reply would
                                 // start the timer again, so a time-out ends in Stopped.
                                 As(m).Stack()->QueueTimeout();
                                 As(m).ClickPing();
                             },
                             Stopped},
                      WayOut{"AfterResetBoxUntickedStops", reachAfterReset,
                             [](Monitor& m) { As(m).Window().CheckBox1->setChecked(false); },
                             (Situation{false, 100000, false, true})},
                      WayOut{"RetickingAfterResetWaitsTheLongInterval", reachAfterReset,
                             [](Monitor& m) {
                                 // The box has to be unticked first, since ticking a ticked box
                                 // signals no change. Both steps touch only whether the timer
                                 // runs, so the 100000 ms interval and the flag survive them.
                                 As(m).Window().CheckBox1->setChecked(false);
                                 As(m).Window().CheckBox1->setChecked(true);
                             },
                             WaitingAfterReset}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct AddressCase {
    const char* name;
    QString text;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

// Each of the two tests below runs once for every text, one through a periodic check and one
// through the manual ping.
class EmptyAddress : public Monitor, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(EmptyAddress, ATickStopsTheChecksAndDoesNothingElse) {
    StartWaiting();
    window->Edit1->setText(GetParam().text);
    Tick();
    // The check timer is off and the watchdog was not armed, so no power-cycle follows from a
    // missing address.
    EXPECT_EQ(Now(), Stopped);
    EXPECT_EQ(Caption(), QStringLiteral("Router not found"));
    EXPECT_TRUE(LogMessages().isEmpty());
    EXPECT_TRUE(stack->Sent().empty());
}

TEST_P(EmptyAddress, PingStopsTheChecksClearsTheFlagAndDoesNothingElse) {
    // This starting point makes all three effects visible: the timer goes from on to off, the
    // interval from 100000 to 60000, and the flag from set to clear.
    ReachWaitingAfterReset();
    // The way here has already logged lines and sent a request, so the test compares with these
    // earlier values instead of expecting empty lists.
    const QStringList before = LogMessages();
    const QString caption = Caption();
    const std::size_t sent = stack->Sent().size();
    window->Edit1->setText(GetParam().text);
    ClickPing();
    EXPECT_EQ(Now(), (Situation{false, 60000, false, false}));
    EXPECT_EQ(Caption(), caption);
    EXPECT_EQ(LogMessages(), before);
    EXPECT_EQ(stack->Sent().size(), sent);
}

INSTANTIATE_TEST_SUITE_P(Texts, EmptyAddress,
                         ::testing::Values(AddressCase{"Empty", ""}, AddressCase{"Blanks", "   "},
                                           AddressCase{"TabsAndNewline", "\t\n \r"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Monitor, TheAddressIsReadAfreshAndStrippedAtEveryCheck) {
    StartWaiting();
    window->Edit1->setText(QStringLiteral(" \t127.0.0.1 \n"));
    stack->QueueEchoReply("127.0.0.1", 0);
    Tick();
    EXPECT_EQ(window->IdIcmpClient1->Host(), "127.0.0.1");
    EXPECT_EQ(Caption(), QStringLiteral("127.0.0.1 = 127.0.0.1 Echo 0ms"));

    // The address changes between two pings without any restart in between. The first went out
    // through a periodic check and this one goes through the button, so both paths have to read
    // the box anew.
    window->Edit1->setText(QStringLiteral("10.1.2.3"));
    stack->QueueEchoReply("10.1.2.3", 4);
    ClickPing();
    EXPECT_EQ(window->IdIcmpClient1->Host(), "10.1.2.3");
    ASSERT_EQ(stack->Sent().size(), 2u);
    EXPECT_EQ(stack->Sent()[1].Address, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
}

TEST_F(Monitor, AManualPingWritesNoLineAndSetsNoStatusBeforeItsReply) {
    StartWaiting();
    QString captionDuringPing;
    window->IdIcmpClient1->SetOnReply([&](TIdComponent& sender, const TReplyStatus& status) {
        captionDuringPing = Caption();
        window->IdIcmpClient1Reply(sender, status);
    });
    stack->QueueTimeout();
    ClickPing();
    // This is the caption from before the ping. A periodic check would show "Pinging router..." by
    // now.
    EXPECT_EQ(captionDuringPing, QStringLiteral("Router not found"));
    EXPECT_EQ(Caption(), QStringLiteral("Router not found"));
    EXPECT_EQ(LogMessages(), QStringList{" - No answer from 192.168.0.9: Timeout after 5000ms"});
    EXPECT_FALSE(window->pingtimer->Enabled());
    // The box does not mirror the check timer. A manual ping leaves the tick alone, although a
    // time-out leaves the timer off, as the AfterResetManualPingClearsTheFlag row shows.
    EXPECT_TRUE(window->CheckBox1->isChecked());
}

TEST_F(Monitor, AGoodManualPingStartsTheChecksWithTheBoxUnticked) {
    StartStopped();
    stack->QueueEchoReply("192.168.0.9", 7);
    ClickPing();
    EXPECT_EQ(Now(), Waiting);
    EXPECT_FALSE(window->CheckBox1->isChecked());
    EXPECT_EQ(Colour(), clGreen);
}

TEST_F(Monitor, TickingTheBoxWhileTheCheckTimerRunsKeepsItsCountdown) {
    StartStopped();
    // Shortens the wait to one second. The test relies on the manual ping keeping this value,
    // which holds here because no power-cycle came before it.
    window->Timer1->SetInterval(1000);
    QElapsedTimer sinceStart;
    // Stays at -1 until the first tick, which is what the wait further down tests for.
    qint64 tickedAt = -1;
    QObject::connect(window->Timer1, &TTimer::Tick, window.get(),
                     [&] { tickedAt = sinceStart.elapsed(); });
    // Two answers are needed: the first for the manual ping, the second for the check that runs
    // when the timer ticks.
    stack->QueueEchoReply("192.168.0.9", 1);
    stack->QueueEchoReply("192.168.0.9", 1);
    ClickPing(); // the good reply starts the check timer; the box stays unticked
    sinceStart.start();
    ASSERT_TRUE(window->Timer1->IsCountingDown());
    QTest::qWait(500);
    window->CheckBox1->setChecked(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tickedAt >= 0; }, 5000));
    // A restarted countdown would have ticked 1000 ms after the box, 1500 ms after the start.
    EXPECT_LT(tickedAt, 1400);
}

TEST_F(Monitor, AManualPingPutsTheLongIntervalBack) {
    ReachWaitingAfterReset();
    stack->QueueEchoReply("192.168.0.9", 1);
    ClickPing();
    EXPECT_EQ(Now(), Waiting);
    // The manual ping cleared the flag: no recovery line.
    EXPECT_FALSE(LogMessages().contains(QStringLiteral(" - Router found RT = 1ms")));
}

struct ClassCase {
    const char* name;
    std::string message;
    bool timeOut;
};

class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, OnlyTheMessageTextDecides) {
    // Case does not matter, and other text may surround the words: "xTimedOutx" and "TIME OUT"
    // both count. The word "time" alone is not enough, so "time to live exceeded in transit" is no
    // time-out.
    EXPECT_EQ(IsTimeOutReply(GetParam().message), GetParam().timeOut);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Classification,
    ::testing::Values(ClassCase{"Timeout", "Timeout", true},
                      ClassCase{"TimedOutSmall", "request timed out", true},
                      ClassCase{"TimeOutBlank", "TIME OUT", true},
                      ClassCase{"TimedOutJoined", "xTimedOutx", true},
                      ClassCase{"HostUnreachable", "host unreachable;", false},
                      ClassCase{"Echo", "Echo", false}, ClassCase{"Empty", "", false},
                      ClassCase{"TimeAlone", "time to live exceeded in transit", false},
                      ClassCase{"TimeOuterWords", "TIMEOUTS", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Monitor, AnUnreachableAnswerCountsAsAGoodReply) {
    StartWaiting();
    // Destination unreachable (host), carrying the request's sequence number where the probe
    // looks for it in an error report.
    std::vector<std::uint8_t> icmp(36, 0);
    // ICMP type 3 is destination unreachable, and code 1 below names the host as what could not be
    // reached.
    icmp[0] = 3;
    icmp[1] = 1;
    // Read before the tick, because the coming request carries this number and the scripted report
    // must match it to be accepted.
    const std::uint16_t sequence = window->IdIcmpClient1->SequenceNumber();
    // The low byte goes first. A sequence of 258, which is 0x0102, gives 2 in byte 14 and 1 in
    // byte 15.
    icmp[14] = static_cast<std::uint8_t>(sequence & 0xff);
    icmp[15] = static_cast<std::uint8_t>(sequence >> 8);
    stack->QueueRawPacket(ScriptedStack::MakeIPv4Packet("192.168.0.1", "192.168.0.1", 64, icmp), 2,
                          "192.168.0.1");
    Tick();
    EXPECT_EQ(Now(), Waiting);
    EXPECT_EQ(Colour(), clGreen);
    // The left address is the one from the box, the right one is whoever answered. They differ
    // here because another machine reports the router as unreachable.
    EXPECT_TRUE(
        Caption().startsWith(QStringLiteral("192.168.0.9 = 192.168.0.1 host unreachable; ")))
        << Caption().toStdString();
}

TEST_F(Monitor, AnAnswerWithoutTextAfterAStrayPacketIsNotTakenForATimeOut) {
    StartWaiting();
    const std::uint16_t sequence = window->IdIcmpClient1->SequenceNumber();
    // Another program's echo reply first: skipped, and the wait goes on.
    std::vector<std::uint8_t> foreign(12, 0);
    // One more than the awaited number, so it cannot match. At 65535 the sum is 65536 and both
    // stored bytes become 0, which still differs. The zero in byte 0 makes the packet an echo
    // reply.
    foreign[6] = static_cast<std::uint8_t>((sequence + 1) & 0xff);
    foreign[7] = static_cast<std::uint8_t>((sequence + 1) >> 8);
    stack->QueueRawPacket(ScriptedStack::MakeIPv4Packet("192.168.0.7", "192.168.0.1", 64, foreign),
                          1, "192.168.0.7");
    // Then the router's port-unreachable report about the request, a code without a text.
    std::vector<std::uint8_t> report(36, 0);
    report[0] = 3;
    report[1] = 3;
    report[14] = static_cast<std::uint8_t>(sequence & 0xff);
    report[15] = static_cast<std::uint8_t>(sequence >> 8);
    stack->QueueRawPacket(ScriptedStack::MakeIPv4Packet("192.168.0.9", "192.168.0.1", 64, report),
                          2, "192.168.0.9");
    // A single check takes both queued packets: it passes over the stray one and accepts the
    // report that follows.
    Tick();
    EXPECT_EQ(Now(), Waiting);
    EXPECT_EQ(Colour(), clGreen);
    EXPECT_TRUE(LogMessages().isEmpty()) << LogMessages().join(u'|').toStdString();
}

TEST_F(Monitor, ARoundTripOfZeroShowsAsZeroMilliseconds) {
    ReachWaitingAfterReset();
    stack->QueueEchoReply("192.168.0.9", 0);
    Tick();
    EXPECT_EQ(Caption(), QStringLiteral("192.168.0.9 = 192.168.0.9 Echo 0ms"));
    // Zero is a valid round trip and not a sign of a missing answer, so the recovery line is
    // written for it as well.
    EXPECT_EQ(LogMessages().last(), QStringLiteral(" - Router found RT = 0ms"));
}

TEST_F(Monitor, AFailedCheckIsLoggedStaysOrangeAndLeavesTheWatchdogArmed) {
    StartWaiting();
    window->show();
    stack->QueueFailure(routerkeeper::net::testing::ScriptedOperation::Open, 10013);
    // Through the message loop, as a real tick comes.
    window->Timer1->SetInterval(10);
    window->Timer1->SetEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LogMessages().isEmpty(); }, 5000));

    EXPECT_EQ(LogMessages(),
              QStringList{" - General Exception: Socket Error # 10013\r\nAccess denied."});
    EXPECT_EQ(Caption(), QStringLiteral("Pinging router..."));
    EXPECT_EQ(Colour(), clOrange);
    // The watchdog was armed before the ping failed, so a failure leads on to the power-cycle just
    // as a time-out does.
    EXPECT_TRUE(window->pingtimer->Enabled());
    EXPECT_FALSE(window->Timer1->Enabled());
}

TEST_F(Monitor, AFailedManualPingLeavesTheChecksStopped) {
    StartWaiting();
    window->show();
    // The .invalid domain is reserved and never resolves, so the ping fails at the name lookup.
    window->Edit1->setText(QStringLiteral("no-such-router.invalid"));
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    EXPECT_EQ(LogMessages(),
              QStringList{" - General Exception: Socket Error # 11001\r\nHost not found."});
    // The check timer was running before the click. The ping stops it first, and the failure means
    // that no good reply comes to start it again.
    EXPECT_EQ(Now(), Stopped);
}

// A check shows that it pings, then arms the watchdog, and only then pings: a ping that fails or
// never answers still ends in the power-cycle, and a watchdog that cannot be armed (the timer
// refuses with EOutOfResources, TimerTest) ends the check before anything is sent.
TEST_F(Monitor, TheWatchdogIsCountingDownWhileThePingWaits) {
    StartWaiting();
    window->show();
    struct {
        // The defaults are values the expectations reject, so the test also fails if the reply
        // handler never runs.
        bool counting = false;
        int interval = 0;
        QString caption;
        std::size_t sent = 0;
    } duringPing;
    window->IdIcmpClient1->SetOnReply([&](TIdComponent& sender, const TReplyStatus& status) {
        // Asks whether a countdown is really running, which says more than the Enabled flag read
        // by Now. The values in the braces must keep the order of the struct's fields.
        duringPing = {window->pingtimer->IsCountingDown(), window->pingtimer->Interval(), Caption(),
                      stack->Sent().size()};
        window->IdIcmpClient1Reply(sender, status);
    });
    stack->QueueTimeout();
    // Through the message loop, as a real tick comes.
    window->Timer1->SetInterval(10);
    window->Timer1->SetEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LogMessages().isEmpty(); }, 5000));

    EXPECT_EQ(duringPing.sent, 1u);
    EXPECT_TRUE(duringPing.counting);
    EXPECT_EQ(duringPing.interval, 10000);
    EXPECT_EQ(duringPing.caption, QStringLiteral("Pinging router..."));
    // Handling the time-out has not stopped the countdown, so the watchdog goes on towards the
    // power-cycle.
    EXPECT_TRUE(window->pingtimer->IsCountingDown());
}

} // namespace
} // namespace keepertest
