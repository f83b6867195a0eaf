// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RegionalSettings.h"

#include <QLocale>

namespace {

// Builds a date and time stamp from regional settings, and derives those settings from a locale.
// On the way in, Qt's date format is rewritten into a small pattern of d, m and y runs, a slash
// for the separator and quoted literals, while the time format is reduced to a few flags and
// texts. On the way out, FormatTimeStamp() expands that pattern and builds the time from the
// flags. A part that could not be read stays unset in TRegionalSettings, and the fallbacks here
// replace it only when a stamp is formatted.
const QString fallbackShortDateFormat = QStringLiteral("m/d/yy");
const QString fallbackDateSeparator = QStringLiteral("/");
const QString fallbackTimeSeparator = QStringLiteral(":");
const QString fallbackAM = QStringLiteral("am");
const QString fallbackPM = QStringLiteral("pm");

// An empty text counts as unreadable as much as a missing one.
QString textOr(const std::optional<QString>& value, const QString& fallback) {
    return value && !value->isEmpty() ? *value : fallback;
}

// Counts the equal characters from text[from] on, ignoring case. The index must lie inside the
// text, since its character is read before the loop checks any bound.
qsizetype runLength(const QString& text, qsizetype from) {
    const QChar first = text[from].toLower();
    qsizetype end = from;
    while (end < text.size() && text[end].toLower() == first)
        ++end;
    return end - from;
}

// Copies a quoted literal starting at text[from] (the quote); returns the index after it.
qsizetype copyQuoted(const QString& text, qsizetype from, QString& out) {
    const QChar quote = text[from];
    qsizetype i = from + 1;
    // Only the character that opened the literal closes it, so an apostrophe inside double quotes
    // is kept. Without a closing quote the rest of the text is the literal, and the returned index
    // is the text's size, which ends the caller's loop.
    while (i < text.size() && text[i] != quote)
        out += text[i++];
    return i < text.size() ? i + 1 : i;
}

// Expands the pattern in one pass. For 14 May 2011 and the separator ".", "dd/mm/yyyy" gives
// "14.05.2011" and "m/d/yy" gives "5.14.11".
QString formatDate(const QDate& date, const QString& pattern, const QString& separator) {
    QString out;
    qsizetype i = 0;
    while (i < pattern.size()) {
        const QChar c = pattern[i];
        const QChar lower = c.toLower();
        if (c == u'\'' || c == u'"') {
            i = copyQuoted(pattern, i, out);
            continue;
        }
        if (c == u'/') {
            out += separator;
            ++i;
            continue;
        }
        if (lower == u'd' || lower == u'm' || lower == u'y') {
            const qsizetype n = runLength(pattern, i);
            i += n;
            if (lower == u'y') {
                out += n <= 2 ? QStringLiteral("%1").arg(date.year() % 100, 2, 10, QChar(u'0'))
                              : QString::number(date.year());
            } else {
                const int value = lower == u'd' ? date.day() : date.month();
                out += n == 1 ? QString::number(value)
                              : QStringLiteral("%1").arg(value, 2, 10, QChar(u'0'));
            }
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

QString formatTime(const QTime& time, const TRegionalSettings& settings) {
    const bool twentyFourHour = settings.TwentyFourHour.value_or(false);
    const bool leadingZero = settings.HourLeadingZero.value_or(false);
    const QString separator = textOr(settings.TimeSeparator, fallbackTimeSeparator);

    int hour = time.hour();
    // Midnight and noon both leave 0 after the modulo and are shown as 12; 15 becomes 3.
    if (!twentyFourHour)
        hour = hour % 12 == 0 ? 12 : hour % 12;
    QString text =
        leadingZero ? QStringLiteral("%1").arg(hour, 2, 10, QChar(u'0')) : QString::number(hour);
    text += separator + QStringLiteral("%1").arg(time.minute(), 2, 10, QChar(u'0'));
    text += separator + QStringLiteral("%1").arg(time.second(), 2, 10, QChar(u'0'));
    if (twentyFourHour)
        return text;

    const QString designator = time.hour() < 12 ? textOr(settings.TimeAMString, fallbackAM)
                                                : textOr(settings.TimePMString, fallbackPM);
    return settings.DesignatorFirst.value_or(false) ? designator + u' ' + text
                                                    : text + u' ' + designator;
}

// Turns a Qt date format ("M/d/yy", "dd.MM.yyyy", "y-MM-dd") into the stamp's pattern, taking
// the first text between two fields as the date separator.
void readShortDate(const QString& qtFormat, TRegionalSettings& settings) {
    struct Piece {
        bool field;
        QString text;
    };
    std::vector<Piece> pieces;
    qsizetype i = 0;
    while (i < qtFormat.size()) {
        const QChar c = qtFormat[i];
        if (c == u'd' || c == u'M' || c == u'y') {
            const qsizetype n = runLength(qtFormat, i);
            QString field;
            // A single y, as in "y-MM-dd", must become yyyy here, because formatDate() shortens a
            // run of one or two to the last two digits.
            if (c == u'y')
                field = n == 2 ? QStringLiteral("yy") : QStringLiteral("yyyy");
            else
                field = QString(n == 1 ? 1 : 2, c == u'd' ? u'd' : u'm');
            pieces.push_back({true, field});
            i += n;
            continue;
        }
        QString literal;
        if (c == u'\'') {
            i = copyQuoted(qtFormat, i, literal);
        } else {
            literal = c;
            ++i;
        }
        // Adjoining literals are merged so that a separator of several characters stays one piece:
        // in "d. M. yyyy" the point and the blank become ". ", which can then be compared as a
        // whole.
        if (!pieces.empty() && !pieces.back().field)
            pieces.back().text += literal;
        else
            pieces.push_back({false, literal});
    }

    QString separator;
    // The bound is written k + 1 < size because size - 1 would wrap around on an empty list. The
    // first and last pieces are left out, as a separator needs a field on both sides.
    for (std::size_t k = 1; k + 1 < pieces.size() && separator.isEmpty(); ++k) {
        if (!pieces[k].field && pieces[k - 1].field && pieces[k + 1].field)
            separator = pieces[k].text;
    }
    QString pattern;
    bool anyField = false;
    for (const Piece& piece : pieces) {
        if (piece.field) {
            pattern += piece.text;
            anyField = true;
        } else if (!separator.isEmpty() && piece.text == separator) {
            pattern += u'/';
        } else {
            // Quoting keeps letters in a literal from being taken for fields by formatDate().
            // Double quotes inside it are dropped, as one would end the literal early. With the
            // separator ". ", "yyyy. M. d." gives yyyy/m/d".", its last point being a literal.
            QString quoted = piece.text;
            quoted.remove(u'"');
            pattern += u'"' + quoted + u'"';
        }
    }
    if (anyField)
        settings.ShortDateFormat = pattern;
    if (!separator.isEmpty())
        settings.DateSeparator = separator;
}

// Reads the clock from a Qt time format ("h:mm:ss AP t", "HH:mm:ss", "AP h:mm:ss").
void readLongTime(const QString& qtFormat, TRegionalSettings& settings, const QLocale& locale) {
    qsizetype hourAt = -1;
    qsizetype hourDigits = 0;
    bool hourIs24 = false;
    qsizetype designatorAt = -1;
    bool designatorUpper = true;
    QString separator;
    qsizetype i = 0;
    while (i < qtFormat.size()) {
        const QChar c = qtFormat[i];
        if (c == u'\'') {
            QString skipped;
            i = copyQuoted(qtFormat, i, skipped);
            continue;
        }
        if ((c == u'h' || c == u'H') && hourAt < 0) {
            hourAt = i;
            hourDigits = runLength(qtFormat, i);
            hourIs24 = c == u'H';
            i += hourDigits;
            // The separator is whatever stands between the hour and the next format letter or
            // quote: ":" in "h:mm:ss". In "HH 'h' mm" only a blank is collected, which trims to
            // nothing below, so TimeSeparator stays unset.
            while (i < qtFormat.size() && !QStringLiteral("hHmsaApPt'z").contains(qtFormat[i]))
                separator += qtFormat[i++];
            continue;
        }
        if ((c == u'a' || c == u'A') && designatorAt < 0) {
            designatorAt = i;
            designatorUpper = c == u'A';
            ++i;
            if (i < qtFormat.size() && (qtFormat[i] == u'p' || qtFormat[i] == u'P'))
                ++i;
            continue;
        }
        ++i;
    }
    if (hourAt < 0)
        return;
    // In a Qt format a lower-case h means a 12-hour clock only when an AM/PM marker is present, so
    // "h:mm:ss" counts as 24-hour, and so does H even beside a marker.
    const bool twelveHour = !hourIs24 && designatorAt >= 0;
    settings.TwentyFourHour = !twelveHour;
    settings.HourLeadingZero = hourDigits >= 2;
    settings.DesignatorFirst = twelveHour && designatorAt < hourAt;
    if (!separator.trimmed().isEmpty())
        settings.TimeSeparator = separator.trimmed();
    const QString am = locale.amText();
    const QString pm = locale.pmText();
    if (!am.isEmpty())
        settings.TimeAMString = designatorUpper ? am.toUpper() : am.toLower();
    if (!pm.isEmpty())
        settings.TimePMString = designatorUpper ? pm.toUpper() : pm.toLower();
}

} // namespace

// With nothing set, 14 May 2011 at 15:07:09 gives "5/14/11 3:07:09 pm". At 00:00:00 the stamp is
// the date alone; milliseconds are not looked at.
QString FormatTimeStamp(const QDateTime& moment, const TRegionalSettings& settings) {
    const QString pattern = textOr(settings.ShortDateFormat, fallbackShortDateFormat);
    const QString separator = textOr(settings.DateSeparator, fallbackDateSeparator);
    QString stamp = formatDate(moment.date(), pattern, separator);
    const QTime time = moment.time();
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return stamp;
    return stamp + u' ' + formatTime(time, settings);
}

TRegionalSettings RegionalSettingsFromLocale(const QLocale& locale) {
    TRegionalSettings settings;
    // The C locale (no LANG, no LC_* set) carries no regional settings of the user's: every
    // part falls back, rather than showing the C locale's month-name date as "14 5 2011".
    if (locale.language() == QLocale::C)
        return settings;
    readShortDate(locale.dateFormat(QLocale::ShortFormat), settings);
    readLongTime(locale.timeFormat(QLocale::LongFormat), settings, locale);
    return settings;
}

QString TimeLocaleName() {
    // The order is the precedence POSIX gives these variables: LC_ALL overrides LC_TIME, which
    // overrides LANG. An empty variable counts as unset.
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

TRegionalSettings SystemRegionalSettings() {
    // Qt's system locale answers its language from LC_MESSAGES and LANG, which say nothing about
    // how the user wants dates and times; the locale named for time is asked directly, from Qt's
    // own locale data, which needs no locale of the C library to be installed.
    const QString name = TimeLocaleName();
    // Drops the encoding and the modifier: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE".
    // "C.UTF-8" becomes "C" and so takes the early return below.
    const QString base = name.section(u'.', 0, 0).section(u'@', 0, 0);
    if (base.isEmpty() || base == u"C" || base == u"POSIX")
        return {};
    // A name QLocale does not know yields its C locale, for which RegionalSettingsFromLocale()
    // returns empty settings.
    return RegionalSettingsFromLocale(QLocale(base));
}
