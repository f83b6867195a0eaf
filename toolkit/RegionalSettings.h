// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

class QLocale;

// The parts of the user's regional settings that the activity log's time stamp is built from.
// A value that could not be read stays empty, and the stamp then uses its fallback.
struct TRegionalSettings {
    // Short date pattern: d/dd day, m/mm month (one or two digits), yy/yyyy year, '/' stands for
    // the date separator, text in quotes is copied. Letters are not case-sensitive.
    std::optional<QString> ShortDateFormat; // fallback "m/d/yy"
    std::optional<QString> DateSeparator;   // fallback "/"
    std::optional<QString> TimeSeparator;   // fallback ":"
    std::optional<bool> TwentyFourHour;     // fallback false: a 12-hour clock
    std::optional<bool> HourLeadingZero;    // fallback false
    std::optional<bool> DesignatorFirst;    // fallback false: the designator behind the time
    std::optional<QString> TimeAMString;    // fallback "am"
    std::optional<QString> TimePMString;    // fallback "pm"
};

// The time stamp of one log line: the short date, then, unless the time is 00:00:00, a blank
// and the long time. Fractions of a second are never shown.
QString FormatTimeStamp(const QDateTime& moment, const TRegionalSettings& settings);

// Derives the settings from a locale's short date and long time formats.
TRegionalSettings RegionalSettingsFromLocale(const QLocale& locale);

// The name of the locale that governs dates and times, resolved from the environment as the C
// library resolves LC_TIME: LC_ALL, then LC_TIME, then LANG, an empty value counting as unset.
// Empty when none is set.
QString TimeLocaleName();

// The user's settings as the system provides them: those of the locale TimeLocaleName() names.
// The C and POSIX locales, a name the locale data does not know and no name at all carry no
// settings of the user's, and every part then falls back.
TRegionalSettings SystemRegionalSettings();
