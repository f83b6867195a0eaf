// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The keeper left alone: failed checks in a row before a power-cycle, the hourly cap on its own
// power-cycles, and the two ways it tells its owner (a desktop notification on a session bus of the
// test's own, the owner's event program), all on the real window over the window's own clock.
#include "KeeperFixture.h"

#include "KeeperEvents.h"
#include "UnattendedRules.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <ostream>

namespace keepertest {
namespace {

using Commands = std::vector<std::string>;
const Commands OneCycle{"tdTurnOff", "tdTurnOff", "tdTurnOn", "tdTurnOn"};

class Unattended : public KeeperTest {
protected:
    // Starts the keeper with the switch found and these settings.
    void StartWith(const QByteArray& toml) {
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("routerkeeper.toml"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(toml), toml.size());
        file.close();
        settingsFile = path.toStdString();
        StartWithRouterSwitch();
    }

    // A periodic check that gets no answer, and the watchdog's tick 10 s after it began.
    void DeadCheck() {
        stack->QueueTimeout();
        Tick();
        ASSERT_TRUE(window->pingtimer->Enabled()) << "the check did not arm the watchdog";
        stack->Clock()->Advance(5000);
        WatchdogTick();
    }
    // A periodic check the router answers.
    void AliveCheck() {
        stack->QueueEchoReply("192.168.0.9", 1);
        Tick();
        ASSERT_FALSE(window->pingtimer->Enabled());
    }
    void ManualPing(bool answered) {
        if (answered)
            stack->QueueEchoReply("192.168.0.9", 1);
        else
            stack->QueueTimeout();
        ClickPing();
    }
    void AdvanceMinutes(int minutes) {
        stack->Clock()->Advance(static_cast<std::uint32_t>(minutes) * 60U * 1000U);
    }

    std::size_t CyclesSoFar() const { return SwitchCommands().size() / OneCycle.size(); }

    QTemporaryDir folder;
};

// ---- misses ---------------------------------------------------------------------------------

struct MissCase {
    const char* name;
    int misses;
    // x: a check without an answer; a: an answered check; m: a manual ping answered;
    // t: a manual ping that times out.
    const char* steps;
    // Per step: C a power-cycle; a digit, the line with that many misses left; '.' neither.
    const char* outcome;
};

void PrintTo(const MissCase& c, std::ostream* out) {
    *out << c.name;
}

class Misses : public Unattended, public ::testing::WithParamInterface<MissCase> {};

TEST_P(Misses, PowerCycleComesAfterTheGivenFailedChecksInARow) {
    const MissCase& c = GetParam();
    StartWith(QByteArray("misses = ") + QByteArray::number(c.misses) + "\n");
    ASSERT_TRUE(LogMessages().isEmpty()) << LogMessages().join(u'\n').toStdString();
    const std::string steps = c.steps;
    ASSERT_EQ(steps.size(), std::string(c.outcome).size()) << "the table's rows are out of step";

    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " '" + steps[i] + "'");
        const std::size_t cyclesBefore = CyclesSoFar();
        const qsizetype linesBefore = LogMessages().size();
        switch (steps[i]) {
        case 'x':
            DeadCheck();
            break;
        case 'a':
            AliveCheck();
            break;
        case 'm':
            ManualPing(true);
            break;
        case 't':
            ManualPing(false);
            break;
        default:
            FAIL() << "unknown step";
        }
        const char expected = c.outcome[i];
        QStringList added = LogMessages().mid(linesBefore);
        // The first check after a power-cycle announces itself; that line is not the miss's.
        if (!added.isEmpty() && added.front() == QStringLiteral(" - Pinging router..."))
            added.removeFirst();
        if (expected == 'C') {
            EXPECT_EQ(CyclesSoFar(), cyclesBefore + 1);
            EXPECT_EQ(window->Timer1->Interval(), 100000);
            EXPECT_TRUE(added.contains(QStringLiteral(" - Router not found, resetting...")));
        } else {
            EXPECT_EQ(CyclesSoFar(), cyclesBefore) << "an early power-cycle";
        }
        if (expected >= '1' && expected <= '9') {
            // The time-out line, then how many misses are left; the watchdog is disarmed and the
            // next check comes on the usual 60-second rhythm.
            ASSERT_EQ(added.size(), 2) << added.join(u'\n').toStdString();
            EXPECT_TRUE(added[0].contains(QStringLiteral("Timeout"))) << added[0].toStdString();
            EXPECT_EQ(added[1], QString::fromStdString(MissesLeftText(expected - '0')));
            EXPECT_FALSE(window->pingtimer->Enabled());
            EXPECT_TRUE(window->Timer1->Enabled());
            EXPECT_EQ(window->Timer1->Interval(), 60000);
        }
        if (expected == '.') {
            for (const QString& line : added)
                EXPECT_FALSE(line.contains(QStringLiteral("missed check"))) << line.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Misses,
    ::testing::Values(
        // One miss: every failed check power-cycles, as the keeper always did.
        MissCase{"OneEveryFailedCheck", 1, "xax", "C.C"},
        MissCase{"OneAfterAManualPing", 1, "mx", ".C"}, MissCase{"TwoSecondInARow", 2, "xx", "1C"},
        MissCase{"TwoCountStartsAgainAfterACycle", 2, "xxxx", "1C1C"},
        MissCase{"TwoAnsweredCheckResets", 2, "xax", "1.1"},
        MissCase{"TwoAnsweredManualPingResets", 2, "xmx", "1.1"},
        MissCase{"TwoTimedOutManualPingNeitherCountsNorResets", 2, "xtx", "1.C"},
        MissCase{"ThreeInARow", 3, "xxx", "21C"}, MissCase{"ThreeResetLate", 3, "xxaxxx", "21.21C"},
        MissCase{"ThreeManualPingBetween", 3, "xxmxx", "21.21"}),
    [](const ::testing::TestParamInfo<MissCase>& param) { return param.param.name; });

TEST_F(Unattended, RestartByHandStartsTheCountAgain) {
    StartWith("misses = 2\n");
    DeadCheck();
    ClickRestart();
    ASSERT_EQ(CyclesSoFar(), 1u);
    DeadCheck();
    EXPECT_EQ(CyclesSoFar(), 1u) << "the miss before the restart still counted";
    DeadCheck();
    EXPECT_EQ(CyclesSoFar(), 2u);
}

// ---- the hourly cap -------------------------------------------------------------------------

struct CapCase {
    const char* name;
    int cap;
    // Space-separated: x a failed check (one miss power-cycles); r "Restart router"; a number,
    // that many minutes pass on the window's clock.
    const char* steps;
    // Per x or r: C power-cycled by the keeper, S skipped, R power-cycled by hand.
    const char* outcome;
};

void PrintTo(const CapCase& c, std::ostream* out) {
    *out << c.name;
}

class Cap : public Unattended, public ::testing::WithParamInterface<CapCase> {};

TEST_P(Cap, PowerCyclesBeyondTheCapWithinSixtyMinutesAreSkipped) {
    const CapCase& c = GetParam();
    StartWith(QByteArray("max_power_cycles_per_hour = ") + QByteArray::number(c.cap) + "\n");
    ASSERT_TRUE(LogMessages().isEmpty()) << LogMessages().join(u'\n').toStdString();

    const QStringList steps = QString::fromLatin1(c.steps).split(u' ', Qt::SkipEmptyParts);
    std::string seen;
    for (const QString& step : steps) {
        const std::size_t cyclesBefore = CyclesSoFar();
        const qsizetype linesBefore = LogMessages().size();
        if (step == QStringLiteral("x")) {
            DeadCheck();
        } else if (step == QStringLiteral("r")) {
            ClickRestart();
            seen += CyclesSoFar() == cyclesBefore + 1 ? 'R' : '?';
            continue;
        } else {
            AdvanceMinutes(step.toInt());
            continue;
        }
        if (CyclesSoFar() == cyclesBefore + 1) {
            seen += 'C';
            continue;
        }
        seen += CyclesSoFar() == cyclesBefore ? 'S' : '?';
        // A skip: the time-out line and the skip line, the checks go on in 60 s.
        QStringList added = LogMessages().mid(linesBefore);
        if (!added.isEmpty() && added.front() == QStringLiteral(" - Pinging router..."))
            added.removeFirst();
        ASSERT_EQ(added.size(), 2) << added.join(u'\n').toStdString();
        EXPECT_TRUE(added[1].startsWith(QStringLiteral(" - Power-cycle skipped: ")))
            << added[1].toStdString();
        EXPECT_EQ(added[1], QString::fromStdString(PowerCycleSkippedText(c.cap)));
        EXPECT_FALSE(window->pingtimer->Enabled());
        EXPECT_TRUE(window->Timer1->Enabled());
        EXPECT_EQ(window->Timer1->Interval(), 60000);
    }
    EXPECT_EQ(seen, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Cap,
    ::testing::Values(CapCase{"NoLimit", 0, "x x x x x", "CCCCC"},
                      CapCase{"OneAnHour", 1, "x 30 x 29 x 2 x", "CSSC"},
                      CapCase{"WindowSlides", 2, "x 40 x 30 x 15 x 16 x", "CCCSC"},
                      CapCase{"RestartsByHandNeitherLimitedNorCounted", 1, "r r x r x r", "RRCRSR"},
                      CapCase{"SkipsAreNotCounted", 1, "x 10 x 10 x 10 x 31 x", "CSSSC"}),
    [](const ::testing::TestParamInfo<CapCase>& param) { return param.param.name; });

// ---- notifications --------------------------------------------------------------------------

// A notification service of the test's own: records every Notify call.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Posted {
        QString app;
        QString summary;
        QString body;
    };
    std::vector<Posted> posted;

public slots:
    uint Notify(const QString& app, uint /*replacesId*/, const QString& /*icon*/,
                const QString& summary, const QString& body, const QStringList& /*actions*/,
                const QVariantMap& /*hints*/, int /*timeout*/) {
        posted.push_back({app, summary, body});
        return static_cast<uint>(posted.size());
    }
};

// A session bus for this test alone, from dbus-daemon, ended with the test.
class PrivateBus {
public:
    PrivateBus() {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        daemon_.start();
        if (!daemon_.waitForStarted(5000))
            return;
        while (address_.isEmpty() && daemon_.waitForReadyRead(5000)) {
            if (daemon_.canReadLine())
                address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& Address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

class Notifications : public Unattended {
protected:
    void SetUp() override {
        Unattended::SetUp();
        ASSERT_FALSE(bus.Address().isEmpty())
            << "dbus-daemon gave no address (package dbus-daemon)";
        sessionBus = bus.Address();
    }
    void TearDown() override {
        Unattended::TearDown();
        if (serving)
            QDBusConnection::disconnectFromBus(QStringLiteral("test-notification-service"));
    }

    void Serve() {
        QDBusConnection connection = QDBusConnection::connectToBus(
            bus.Address(), QStringLiteral("test-notification-service"));
        ASSERT_TRUE(connection.isConnected());
        serving = true;
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                              &service, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    bool WaitForPosted(std::size_t count) {
        return QTest::qWaitFor([&] { return service.posted.size() >= count; }, 5000);
    }

    PrivateBus bus;
    NotificationService service;
    bool serving = false;
};

TEST_F(Notifications, PowerCycleSkipAndRecoveryArePosted) {
    Serve();
    StartWith("max_power_cycles_per_hour = 1\n");
    DeadCheck();
    ASSERT_TRUE(WaitForPosted(1));
    EXPECT_EQ(service.posted[0].app, QStringLiteral("routerkeeper"));
    EXPECT_EQ(service.posted[0].summary, QStringLiteral("Router power-cycled"));
    EXPECT_TRUE(service.posted[0].body.contains(QStringLiteral("192.168.0.9")));

    DeadCheck(); // over the cap
    ASSERT_TRUE(WaitForPosted(2));
    EXPECT_EQ(service.posted[1].summary, QStringLiteral("Router power-cycle skipped"));
    DeadCheck(); // skipped again: reported once per run of skips
    AliveCheck();
    ASSERT_TRUE(WaitForPosted(3));
    EXPECT_EQ(service.posted[2].summary, QStringLiteral("Router answers again"));
    EXPECT_EQ(service.posted.size(), 3u);
    EXPECT_EQ(CyclesSoFar(), 1u);
}

TEST_F(Notifications, OffMeansNothingIsPosted) {
    Serve();
    StartWith("notify = false\n");
    DeadCheck();
    AliveCheck();
    // What was posted would have arrived by now; the service on the same bus answers at once.
    QTest::qWait(500);
    EXPECT_TRUE(service.posted.empty());
    EXPECT_EQ(CyclesSoFar(), 1u);
}

// The designed lines of a power-cycle and its recovery, nothing besides: what a keeper with no
// notification service, or no bus at all, writes.
void ExpectDesignedLog(const QStringList& lines) {
    ASSERT_EQ(lines.size(), 6) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Timeout")));
    EXPECT_EQ(lines.mid(1), (QStringList{QStringLiteral(" - Router not found, resetting..."),
                                         QStringLiteral(" - Router turned Off"),
                                         QStringLiteral(" - Router turned On"),
                                         QStringLiteral(" - Pinging router..."),
                                         QStringLiteral(" - Router found RT = 1ms")}));
}

TEST_F(Notifications, WithoutAServiceNothingFailsAndTheLogIsAsDesigned) {
    StartWithRouterSwitch();
    DeadCheck();
    AliveCheck();
    QTest::qWait(200);
    ExpectDesignedLog(LogMessages());
    EXPECT_EQ(CyclesSoFar(), 1u);
}

TEST_F(Unattended, WithoutABusNothingFailsAndTheLogIsAsDesigned) {
    sessionBus = QStringLiteral("unix:path=") + folder.filePath(QStringLiteral("no-bus-here"));
    StartWithRouterSwitch();
    DeadCheck();
    AliveCheck();
    ExpectDesignedLog(LogMessages());
}

// ---- the event program ----------------------------------------------------------------------

QString WriteScript(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
    QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\n" + body);
    file.close();
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

TEST_F(Unattended, EventProgramGetsTheEventAsLastArgumentAndInItsEnvironment) {
    const QString record = folder.filePath(QStringLiteral("events"));
    const QString script =
        WriteScript(folder, QStringLiteral("on-event"),
                    "printf '%s|%s|%s\\n' \"$*\" \"$ROUTERKEEPER_EVENT\" \"$ROUTERKEEPER_ROUTER\" "
                    ">> '" +
                        record.toUtf8() + "'\n");
    ASSERT_FALSE(script.isEmpty());
    StartWith("max_power_cycles_per_hour = 1\non_event = [\"" + script.toUtf8() +
              "\", \"--to\", \"owner\"]\n");
    window->Edit1->setText(QStringLiteral("  192.168.0.9 "));
    DeadCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadLines(record).size() >= 1; }, 5000));
    DeadCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadLines(record).size() >= 2; }, 5000));
    AliveCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ReadLines(record).size() >= 3; }, 5000));
    EXPECT_EQ(ReadLines(record),
              (QStringList{QStringLiteral("--to owner power-cycle|power-cycle|192.168.0.9"),
                           QStringLiteral("--to owner power-cycle-skipped|power-cycle-skipped|"
                                          "192.168.0.9"),
                           QStringLiteral("--to owner recovered|recovered|192.168.0.9")}));
    // A program that did its work quietly adds nothing to the log.
    for (const QString& line : LogMessages())
        EXPECT_FALSE(line.contains(QStringLiteral("Event program"))) << line.toStdString();
}

struct EventProgramCase {
    const char* name;
    QByteArray onEvent; // the value of on_event; $DIR is the test's folder
    const char* logPattern;
};

void PrintTo(const EventProgramCase& c, std::ostream* out) {
    *out << c.name;
}

class EventProgramFailure : public Unattended,
                            public ::testing::WithParamInterface<EventProgramCase> {};

TEST_P(EventProgramFailure, IsOneLogLineAndThePowerCycleRunsAsUsual) {
    const EventProgramCase& c = GetParam();
    QByteArray value = c.onEvent;
    value.replace("$DIR", folder.path().toUtf8());
    StartWith("on_event = " + value + "\n");
    DeadCheck();
    const QRegularExpression expected(QString::fromLatin1(c.logPattern));
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogMessages().indexOf(expected) >= 0; }, 5000))
        << LogMessages().join(u'\n').toStdString();
    EXPECT_EQ(LogMessages().filter(QStringLiteral("Event program")).size(), 1);
    EXPECT_EQ(SwitchCommands(), OneCycle);
    EXPECT_EQ(window->Timer1->Interval(), 100000);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EventProgramFailure,
    ::testing::Values(
        EventProgramCase{"Fails", R"(["/bin/sh", "-c", "exit 3", "sh"])",
                         R"(^ - Event program /bin/sh failed with exit status 3$)"},
        EventProgramCase{"Missing", R"(["$DIR/no-such-program"])",
                         R"(^ - Event program .*/no-such-program could not be started: .+)"},
        EventProgramCase{"KilledBySignal", R"(["/bin/sh", "-c", "kill -TERM $$", "sh"])",
                         R"(^ - Event program /bin/sh ended by a signal$)"}),
    [](const ::testing::TestParamInfo<EventProgramCase>& param) { return param.param.name; });

// The time limit, on the runner itself with a limit short enough for a test: the program and what
// it started are killed, one line says so, and the caller never waited.
TEST(EventProgramLimit, AProgramThatHangsIsKilledWithWhatItStartedAtTheLimit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString childPid = dir.filePath(QStringLiteral("child"));
    QStringList log;
    TEventProgram program(
        {"/bin/sh", "-c", "sleep 60 & echo $! > '" + childPid.toStdString() + "'; sleep 60", "sh"},
        std::chrono::milliseconds(300), [&log](const QString& text) { log << text; });
    program.Run(TKeeperEvent::PowerCycle, QStringLiteral("192.168.0.9"));
    // Started, not waited for.
    EXPECT_EQ(program.Running(), 1);
    EXPECT_TRUE(log.isEmpty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return program.Running() == 0; }, 10000));
    EXPECT_EQ(log, QStringList{QStringLiteral(
                       " - Event program /bin/sh was stopped at its time limit of 300 ms")});
    const QStringList pid = ReadLines(childPid);
    ASSERT_EQ(pid.size(), 1);
    // The background child went with it (reaped by init shortly after).
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QFile status(QStringLiteral("/proc/%1/stat").arg(pid[0]));
            if (!status.open(QIODevice::ReadOnly))
                return true;
            // Gone, or a zombie waiting for init.
            const QByteArray fields = status.readAll();
            return fields.contains(") Z ");
        },
        5000))
        << "the program's own child outlived the limit";
}

} // namespace
} // namespace keepertest

#include "UnattendedTest.moc"
