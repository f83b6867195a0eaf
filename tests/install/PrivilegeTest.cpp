// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The real window pinging loopback by hand, run by an unprivileged user. The window never holds a
// capability; whether it gets raw sockets is decided outside: the wrapper puts this program into
// an installed layout beside the raw-socket helper, once with CAP_NET_RAW on the helper and once
// without, and tells each run which outcome to expect. Without an expectation the tests skip, so
// running the binary on its own proves nothing either way.
#include "ScriptedSwitch.h"
#include "UKeeperMain.h"

#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

enum class Expectation { Granted, Denied };

std::optional<Expectation> ParseExpectation(const std::string& text) {
    if (text == "granted")
        return Expectation::Granted;
    if (text == "denied")
        return Expectation::Denied;
    return std::nullopt;
}

// The effective capability set of this process as the kernel reports it.
std::optional<unsigned long long> EffectiveCapabilities() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("CapEff:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    return std::nullopt;
}

QString Message(const QString& line) {
    const qsizetype at = line.indexOf(QStringLiteral(" - "));
    return at < 0 ? line : line.mid(at);
}

class UnprivilegedPing : public ::testing::Test {
protected:
    void SetUp() override {
        const char* wantedText = std::getenv("ROUTERKEEPER_EXPECT_RAW_SOCKETS");
        if (wantedText == nullptr)
            GTEST_SKIP() << "run through the privilege wrapper, which sets "
                            "ROUTERKEEPER_EXPECT_RAW_SOCKETS";
        const std::optional<Expectation> wanted = ParseExpectation(wantedText);
        ASSERT_TRUE(wanted.has_value())
            << "ROUTERKEEPER_EXPECT_RAW_SOCKETS must be 'granted' or 'denied', not '" << wantedText
            << "'";
        expectation = *wanted;
        // A root run would pass the "granted" case whatever the file says; the point is a user.
        ASSERT_NE(::getuid(), 0U) << "must run as an ordinary user";
        ASSERT_NE(::geteuid(), 0U) << "must run as an ordinary user";
        // The window itself holds nothing, whether or not its helper does.
        const std::optional<unsigned long long> effective = EffectiveCapabilities();
        ASSERT_TRUE(effective.has_value());
        ASSERT_EQ(*effective, 0U) << "effective capabilities 0x" << std::hex << *effective;

        // No switch at all: the checks stay off and only the manual ping sends anything.
        routerkeeper::scripted::ScriptedSwitch::reset();
        window = std::make_unique<TfrmKeeperMain>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override { window.reset(); }

    QStringList LogMessages() const {
        QStringList lines;
        for (int row = 0; row < window->ListBox1->count(); ++row)
            lines << Message(window->ListBox1->item(row)->text());
        return lines;
    }

    void ClickPingAt(const QString& address) {
        window->Edit1->setText(address);
        QTest::mouseClick(window->Button1, Qt::LeftButton);
    }

    // The message loop still dispatches: an event posted after the ping is handled.
    void ExpectTheLoopStillRuns() {
        bool handled = false;
        QMetaObject::invokeMethod(
            window.get(), [&handled] { handled = true; }, Qt::QueuedConnection);
        EXPECT_TRUE(QTest::qWaitFor([&handled] { return handled; }, 5000));
        EXPECT_TRUE(window->isVisible());
    }

    Expectation expectation = Expectation::Denied;
    std::unique_ptr<TfrmKeeperMain> window;
};

TEST_F(UnprivilegedPing, ReachesLoopbackOrReportsAccessDenied) {
    ASSERT_EQ(window->Panel1->Caption(), QStringLiteral("Router switch not found!"));
    ClickPingAt(QStringLiteral("127.0.0.1"));

    if (expectation == Expectation::Granted) {
        const QRegularExpression answer(
            QStringLiteral("^127\\.0\\.0\\.1 = 127\\.0\\.0\\.1 Echo \\d+ms$"));
        EXPECT_TRUE(answer.match(window->Panel1->Caption()).hasMatch())
            << window->Panel1->Caption().toStdString();
        EXPECT_EQ(window->Panel1->Color(), clGreen);
        for (const QString& line : LogMessages())
            EXPECT_FALSE(line.contains(QStringLiteral("General Exception"))) << line.toStdString();
    } else {
        const QStringList lines = LogMessages();
        ASSERT_EQ(lines.size(), 1) << lines.join(u'|').toStdString();
        EXPECT_EQ(lines[0],
                  QStringLiteral(" - General Exception: Socket Error # 10013\r\nAccess denied."));
        // The full line is the time stamp followed by exactly that text.
        EXPECT_TRUE(window->ListBox1->item(0)->text().endsWith(
            QStringLiteral(" - General Exception: Socket Error # 10013\r\nAccess denied.")));
        // A failed ping leaves the panel as it was.
        EXPECT_EQ(window->Panel1->Caption(), QStringLiteral("Router switch not found!"));
        EXPECT_EQ(window->Panel1->Color(), clRed);
    }
    ExpectTheLoopStillRuns();

    // A second attempt behaves the same way: nothing was left half open by the first.
    const qsizetype linesBefore = LogMessages().size();
    ClickPingAt(QStringLiteral("127.0.0.1"));
    if (expectation == Expectation::Denied)
        EXPECT_EQ(LogMessages().size(), linesBefore + 1);
    else
        EXPECT_EQ(window->Panel1->Color(), clGreen);
    ExpectTheLoopStillRuns();
}

} // namespace
