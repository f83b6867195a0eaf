// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The real window with its real handlers and timers; under it, at the platform seams, a scripted
// socket layer (what each ping sees), a scripted switch library (what the devices are, and the
// journal of calls), a recorder in place of the blocking sleep and time stamps in a known form.

#include "IsoSettings.h"
#include "Platform.h"
#include "ScriptedStack.h"
#include "ScriptedSwitch.h"
#include "TApplication.h"
#include "TTimer.h"
#include "UKeeperMain.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace keepertest {

using routerkeeper::net::testing::ScriptedStack;
using routerkeeper::scripted::ScriptedDevice;
using routerkeeper::scripted::ScriptedSwitch;
using routerkeeper::scripted::SwitchCall;

// The text of a log line behind its time stamp ("2026-12-16 08:03:27 - Router turned Off" gives
// " - Router turned Off").
inline QString Message(const QString& line) {
    const qsizetype at = line.indexOf(QStringLiteral(" - "));
    return at < 0 ? line : line.mid(at);
}

class KeeperTest : public ::testing::Test {
protected:
    void SetUp() override { ScriptedSwitch::reset(); }

    void TearDown() override {
        window.reset();
        ScriptedSwitch::reset();
    }

    // Builds the window as the program does (its creation handler runs the discovery) with the
    // given devices, on the fixture's platform.
    void Start(std::vector<ScriptedDevice> devices) {
        ScriptedSwitch::setDevices(std::move(devices));
        StartWithScriptAsIs();
    }

    void StartWithScriptAsIs() {
        TSettingSource source(settingFolders);
        source.File = settingsFile;
        if (settingsReader)
            source.Read = settingsReader;
        window = std::make_unique<TfrmKeeperMain>(nullptr, source, Platform());
    }

    TPlatform Platform() {
        TPlatform platform;
        platform.Stack = stack;
        platform.Clock = stack->Clock();
        platform.Sleep = [this](unsigned ms) {
            sleeps.push_back(ms);
            if (onSleep)
                onSleep(ms);
        };
        platform.RegionalSettings = [] {
            return IsoSettings();
        };
        if (!sessionBus.isEmpty())
            platform.SessionBusAddress = [this] {
                return sessionBus;
            };
        return platform;
    }

    void StartWithRouterSwitch() { Start({{5, "ROUTERN", "plug", 1}}); }

    void Tick() { emit window->Timer1->Tick(window->Timer1); }
    void WatchdogTick() { emit window->pingtimer->Tick(window->pingtimer); }
    void ClickPing() { window->Button1->click(); }
    void ClickRestart() { window->Button2->click(); }

    QStringList LogMessages() const {
        QStringList lines;
        for (int row = 0; row < window->ListBox1->count(); ++row)
            lines << Message(window->ListBox1->item(row)->text());
        return lines;
    }

    QString Caption() const { return window->Panel1->Caption(); }
    QColor Colour() const { return window->Panel1->Color(); }

    std::vector<std::string> SwitchCommands() const {
        std::vector<std::string> commands;
        for (const SwitchCall& call : ScriptedSwitch::journal()) {
            if (call.function == "tdTurnOn" || call.function == "tdTurnOff" ||
                call.function == "tdClose")
                commands.push_back(call.function);
        }
        return commands;
    }

    // Where the window looks for its router setting; none, unless a test gives folders, so the
    // developer's own setting never reaches a test.
    std::vector<std::string> settingFolders;
    // A settings file named outright, as $ROUTERKEEPER_SETTINGS does; empty: none.
    std::string settingsFile;
    // A reader in place of the file system's; unset: the real one.
    std::function<TRouterSetting(const TSettingSource&)> settingsReader;
    // The session bus for notifications; empty: there is none, nothing reaches the desktop.
    QString sessionBus;
    std::unique_ptr<TfrmKeeperMain> window;
    // What the window's pings see.
    std::shared_ptr<ScriptedStack> stack = std::make_shared<ScriptedStack>();
    std::vector<unsigned> sleeps;
    std::function<void(unsigned)> onSleep;
};

} // namespace keepertest
