// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include "IsoSettings.h"
#include "RealPlatform.h"
#include "RegionalSettings.h"
#include "ScriptedSwitch.h"
#include "TApplication.h"
#include "TTimer.h"
#include "UKeeperMain.h"

#include <QCheckBox>
#include <QPushButton>

#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The real window on the real system, shown on the offscreen platform, made as the program makes
// it, creation handler and all, with no settings file and a switch library that lists no device:
// the handler then leaves everything as designed but the status, which says that the switch was
// not found (the discovery has its own tests). Time stamps come in a known form: the regional
// settings are whatever regionalSettings holds when the window reads them.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        routerkeeper::scripted::ScriptedSwitch::reset();
        TPlatform platform = MakeRealPlatform();
        platform.RegionalSettings = [this] {
            return regionalSettings;
        };
        window = std::make_unique<TfrmKeeperMain>(nullptr, std::vector<std::string>{},
                                                  std::move(platform));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override {
        window.reset();
        routerkeeper::scripted::ScriptedSwitch::reset();
    }

    QStringList LogLines() const {
        QStringList lines;
        for (int row = 0; row < window->ListBox1->count(); ++row)
            lines << window->ListBox1->item(row)->text();
        return lines;
    }

    TRegionalSettings regionalSettings = IsoSettings();
    std::unique_ptr<TfrmKeeperMain> window;
};
