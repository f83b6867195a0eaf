// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The keeper's handlers over the real powerswitch library, with a switch file whose router
// device records every command it is given.
#include "RealPlatform.h"
#include "TApplication.h"
#include "TTimer.h"
#include "UKeeperMain.h"
#include "powerswitch.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// Each test gets its own temporary folder holding the switch file, the command log and the
// library's state. SetUp writes the switch file and sets the environment that leads to it, so a
// test calls MakeWindow only afterwards. The simulated router device appends a word to the log for
// each command, and Commands reads those words back in order.
class RealSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        commandLog_ = dir_.filePath(QStringLiteral("commands.log"));
        config_ = dir_.filePath(QStringLiteral("switches.toml"));
        const QString& config = config_;
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The %1 stays open here and is filled once per direction below, so the "on" command
        // becomes: echo on >> '<folder>/commands.log'. The single quotes keep the path one shell
        // word.
        const QString record = QStringLiteral("echo %1 >> '") + commandLog_ + QStringLiteral("'");
        file.write(QStringLiteral("[[device]]\n"
                                  "id = 1\nname = \"lamp\"\nmodel = \"dimmer\"\n\n"
                                  "[[device]]\n"
                                  "id = 3\nname = \"RouterN\"\nmodel = \"simulated plug\"\n"
                                  "on = [\"/bin/sh\", \"-c\", \"%1\"]\n"
                                  "off = [\"/bin/sh\", \"-c\", \"%2\"]\n"
                                  "timeout = 5\n")
                       .arg(record.arg(QStringLiteral("on")), record.arg(QStringLiteral("off")))
                       .toUtf8());
        file.close();
        setenv("ROUTERKEEPER_SWITCHES", config.toLocal8Bit().constData(), 1);
        setenv("XDG_STATE_HOME", dir_.filePath(QStringLiteral("state")).toLocal8Bit().constData(),
               1);
    }

    void TearDown() override {
        // The window goes first, while the environment and onSleep, which its platform reaches
        // through this fixture, still exist.
        window.reset();
        unsetenv("ROUTERKEEPER_SWITCHES");
        unsetenv("XDG_STATE_HOME");
        // A null array means the variable was unset, which differs from set but empty, so each
        // case is restored as it was.
        if (savedConfigHome_.isNull())
            unsetenv("XDG_CONFIG_HOME");
        else
            setenv("XDG_CONFIG_HOME", savedConfigHome_.constData(), 1);
    }

    QStringList Commands() const {
        QFile file(commandLog_);
        // The first echo creates the log, so a file that cannot be opened reads as no commands so
        // far.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Every echo ends in a line break; "off\non\n" would otherwise give a third, empty entry.
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // The program's window on the real system, except that the power-cycle's pauses only tell
    // onSleep instead of blocking.
    std::unique_ptr<TfrmKeeperMain> MakeWindow(const TSettingSource& settings = {}) {
        TPlatform platform = MakeRealPlatform();
        // onSleep is looked up at each pause, not copied, so a test may set it after the window is
        // made.
        platform.Sleep = [this](unsigned ms) {
            if (onSleep)
                onSleep(ms);
        };
        return std::make_unique<TfrmKeeperMain>(nullptr, settings, std::move(platform));
    }

    std::unique_ptr<TfrmKeeperMain> window;
    std::function<void(unsigned)> onSleep;

private:
    QTemporaryDir dir_;
    QString commandLog_;
    QString config_;
    // Read when the fixture is constructed, before a test body can change the variable.
    QByteArray savedConfigHome_ = qgetenv("XDG_CONFIG_HOME");

protected:
    const QTemporaryDir& Dir() const { return dir_; }
    const QString& Config() const { return config_; }
};

TEST_F(RealSwitch, FindsTheConfiguredRouterSwitchAndStartsTheChecks) {
    window = MakeWindow();
    EXPECT_TRUE(window->RouterDeviceFound);
    EXPECT_EQ(window->RouterDeviceId, 3);
    EXPECT_EQ(window->Label2->text(), QStringLiteral("RouterN, , Modell: simulated plug, ID: 3"));
    EXPECT_TRUE(window->CheckBox1->isChecked());
    EXPECT_TRUE(window->Timer1->Enabled());
}

// The settings file names the switch file, as a keeper of one router among several does; nothing
// in the environment or the user's folders points at it.
TEST_F(RealSwitch, TheSettingsNameTheSwitchFile) {
    unsetenv("ROUTERKEEPER_SWITCHES");
    // Nothing creates this folder, so a switch file in the real user's configuration cannot
    // satisfy the test.
    setenv("XDG_CONFIG_HOME",
           Dir().filePath(QStringLiteral("empty-config")).toLocal8Bit().constData(), 1);
    const QString settingsPath = Dir().filePath(QStringLiteral("keeper.toml"));
    QFile settings(settingsPath);
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("switches = \"" + Config().toUtf8() + "\"\n");
    settings.close();
    TSettingSource source;
    source.File = settingsPath.toStdString();

    window = MakeWindow(source);
    EXPECT_TRUE(window->RouterDeviceFound);
    EXPECT_EQ(window->RouterDeviceId, 3);
    // The variable was unset above, so this value can only have been put there while the window
    // was made.
    EXPECT_EQ(qgetenv("ROUTERKEEPER_SWITCHES"), Config().toLocal8Bit());
    EXPECT_EQ(window->ListBox1->count(), 0);
}

TEST_F(RealSwitch, ClosingDuringACycleLeavesTheRouterSwitchedOn) {
    window = MakeWindow();
    window->show();
    int posted = 0;
    // The counter moves only on 500 ms pauses, so the first one queues the close and later ones do
    // not. Being queued, the close waits for event processing instead of running inside the pause.
    onSleep = [&](unsigned ms) {
        // The user closes the window while the router is off.
        if (ms == 500 && posted++ == 0)
            QMetaObject::invokeMethod(window.get(), &QWidget::close, Qt::QueuedConnection);
    };
    window->Button2->click();

    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(Commands(), (QStringList{"off", "off", "on", "on"}));
    // What the library remembers for the next start.
    EXPECT_EQ(tdLastSentCommand(3, 3), 1);
    // Assigning directly would build the second window before destroying the first; the reset
    // makes it a true restart.
    window.reset();
    window = MakeWindow();
    EXPECT_EQ(window->Label2->text(),
              QStringLiteral("RouterN, Turned On, Modell: simulated plug, ID: 3"));
}

} // namespace
