// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include "IsoSettings.h"
#include "RealPlatform.h"
#include "RegionalSettings.h"
#include "TApplication.h"
#include "TTimer.h"
#include "UKeeperMain.h"

#include <QCheckBox>
#include <QPushButton>

#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

// The real window in its designed state on the real system, shown on the offscreen platform,
// with time stamps in a known form: the regional settings are whatever regionalSettings holds
// when the window reads them.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        TPlatform platform = MakeRealPlatform();
        platform.RegionalSettings = [this] {
            return regionalSettings;
        };
        // The design itself: the creation handler, which finds the switch and changes the
        // window accordingly, has its own tests.
        window = std::make_unique<TfrmKeeperMain>(nullptr, TfrmKeeperMain::TCreation::DesignOnly,
                                                  RouterSettingFolders(), std::move(platform));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override { window.reset(); }

    QStringList LogLines() const {
        QStringList lines;
        for (int row = 0; row < window->ListBox1->count(); ++row)
            lines << window->ListBox1->item(row)->text();
        return lines;
    }

    TRegionalSettings regionalSettings = IsoSettings();
    std::unique_ptr<TfrmKeeperMain> window;
};
