// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include "RegionalSettings.h"

// Year-month-day dates joined by hyphens and a 24-hour clock with a leading zero: a known form
// for the time stamps that the window's tests read back.
inline TRegionalSettings IsoSettings() {
    TRegionalSettings s;
    s.ShortDateFormat = QStringLiteral("yyyy/mm/dd");
    s.DateSeparator = QStringLiteral("-");
    s.TimeSeparator = QStringLiteral(":");
    s.TwentyFourHour = true;
    s.HourLeadingZero = true;
    s.DesignatorFirst = false;
    return s;
}
