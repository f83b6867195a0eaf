// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Prints the time stamp of one fixed moment as the system's settings at start form it, so a test
// can start it under the environment settings it wants and read the stamp back.
#include "RegionalSettings.h"

#include <cstdio>

int main() {
    const QDateTime moment(QDate(2011, 5, 14), QTime(20, 3, 27));
    std::fputs(FormatTimeStamp(moment, SystemRegionalSettings()).toStdString().c_str(), stdout);
    return 0;
}
