#pragma once

#include "IsoSettings.h"
#include "RegionalSettings.h"
#include "TApplication.h"
#include "TTimer.h"
#include "UTelldusMain.h"

#include <QCheckBox>
#include <QPushButton>

#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

// The real window in its designed state, shown on the offscreen platform, with time
// stamps in a known form.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousSource_ = SetRegionalSettingsSource([] { return IsoSettings(); });
        ReloadRegionalSettings();
        // The design itself: the creation handler, which finds the switch and changes the
        // window accordingly, has its own tests.
        window = std::make_unique<TfrmTelldusMain>(nullptr, TfrmTelldusMain::TCreation::DesignOnly);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override {
        window.reset();
        SetRegionalSettingsSource(previousSource_);
        ReloadRegionalSettings();
    }

    QStringList LogLines() const {
        QStringList lines;
        for (int row = 0; row < window->ListBox1->count(); ++row)
            lines << window->ListBox1->item(row)->text();
        return lines;
    }

    std::unique_ptr<TfrmTelldusMain> window;

private:
    RegionalSettingsSource previousSource_;
};
