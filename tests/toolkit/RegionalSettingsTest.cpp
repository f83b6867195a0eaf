// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RegionalSettings.h"

#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks how FormatTimeStamp turns a moment and a set of regional settings into text. Small
// builders supply complete settings, and parameterized cases compare the stamp with a literal;
// further cases remove or empty one setting at a time to show what takes its place. The locale
// tests send the result of RegionalSettingsFromLocale through the same formatter. The last group
// starts a separate probe program for each case, because there the environment variables of the
// process decide the outcome.
QDateTime At(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms));
}

// Every value given: the fallbacks never come into play.
TRegionalSettings IsoTwentyFourHour() {
    TRegionalSettings s;
    s.ShortDateFormat = QStringLiteral("yyyy/mm/dd");
    // The slash in the pattern is a placeholder for this separator, not literal text: "yyyy/mm/dd"
    // with "-" gives 2011-05-14.
    s.DateSeparator = QStringLiteral("-");
    s.TimeSeparator = QStringLiteral(":");
    s.TwentyFourHour = true;
    s.HourLeadingZero = true;
    s.DesignatorFirst = false;
    // A 24-hour stamp shows no designator. These values matter to the builders and cases that
    // start from these settings and switch to the 12-hour clock; being upper case, they also
    // differ from the fallback "am" and "pm".
    s.TimeAMString = QStringLiteral("AM");
    s.TimePMString = QStringLiteral("PM");
    return s;
}

// Single letters in the pattern mean no padding, so 4 December 2011 becomes 12/4/2011, and without
// the leading zero 20:03:27 becomes 8:03:27 PM. Time separator and designators come from the ISO
// settings.
TRegionalSettings UsTwelveHour() {
    TRegionalSettings s = IsoTwentyFourHour();
    s.ShortDateFormat = QStringLiteral("m/d/yyyy");
    s.DateSeparator = QStringLiteral("/");
    s.TwentyFourHour = false;
    s.HourLeadingZero = false;
    return s;
}

// The date separator stays the "/" of the US settings, so the date reads 2011/05/14. With the
// designator first, it stands between date and time with a space on either side.
TRegionalSettings DesignatorInFront() {
    TRegionalSettings s = UsTwelveHour();
    s.ShortDateFormat = QStringLiteral("yyyy/mm/dd");
    s.DesignatorFirst = true;
    s.TimeAMString = QStringLiteral("午前");
    s.TimePMString = QStringLiteral("午後");
    return s;
}

// Covers the two-digit year and a separator that differs from the one in the pattern: 2 January
// 2009 becomes 02.01.09.
TRegionalSettings GermanShortYear() {
    TRegionalSettings s = IsoTwentyFourHour();
    s.ShortDateFormat = QStringLiteral("dd/mm/yy");
    s.DateSeparator = QStringLiteral(".");
    return s;
}

// One row for both the TimeStamp and the Fallback suite. The name becomes part of the test's name,
// so within a suite it must be unique and hold only letters, digits and underscores.
struct StampCase {
    const char* name;
    TRegionalSettings settings;
    QDateTime moment;
    QString expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StampCase. Without it a failing case would be described by its raw bytes.
void PrintTo(const StampCase& c, std::ostream* out) {
    *out << c.name;
}

class TimeStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeStamp, IsComposedFromTheSettings) {
    const StampCase& c = GetParam();
    EXPECT_EQ(FormatTimeStamp(c.moment, c.settings).toStdString(), c.expected.toStdString());
}

// The clock cases sit on the edges of the 12-hour rule: hour 0 prints as 12 AM, hour 12 as 12 PM,
// and hour 20 as 8 PM. The midnight cases fix when the time is left out: hour, minute and second
// must all be zero, while milliseconds do not count, so 00:00:00.999 gives the date alone and
// 00:00:01 brings the time back. Fractions are cut off, not rounded: 27.999 seconds print as 27.
INSTANTIATE_TEST_SUITE_P(
    Settings, TimeStamp,
    ::testing::Values(
        StampCase{"TwentyFourHourLeadingZero", IsoTwentyFourHour(), At(2011, 5, 14, 8, 3, 27),
                  QStringLiteral("2011-05-14 08:03:27")},
        StampCase{"TwentyFourHourAfternoon", IsoTwentyFourHour(), At(2011, 5, 14, 20, 3, 27),
                  QStringLiteral("2011-05-14 20:03:27")},
        StampCase{"TwelveHourDesignatorBehind", UsTwelveHour(), At(2011, 5, 14, 8, 3, 27),
                  QStringLiteral("5/14/2011 8:03:27 AM")},
        StampCase{"TwelveHourAfternoon", UsTwelveHour(), At(2011, 12, 4, 20, 3, 27),
                  QStringLiteral("12/4/2011 8:03:27 PM")},
        StampCase{"TwelveHourNoonIsTwelvePm", UsTwelveHour(), At(2011, 5, 14, 12, 0, 1),
                  QStringLiteral("5/14/2011 12:00:01 PM")},
        StampCase{"TwelveHourAfterMidnightIsTwelveAm", UsTwelveHour(), At(2011, 5, 14, 0, 30, 0),
                  QStringLiteral("5/14/2011 12:30:00 AM")},
        StampCase{"TwelveHourDesignatorInFront", DesignatorInFront(), At(2011, 5, 14, 8, 3, 27),
                  QStringLiteral("2011/05/14 午前 8:03:27")},
        StampCase{"TwelveHourDesignatorInFrontAfternoon", DesignatorInFront(),
                  At(2011, 5, 14, 23, 59, 59), QStringLiteral("2011/05/14 午後 11:59:59")},
        StampCase{"TwoDigitYearAndOtherSeparator", GermanShortYear(), At(2009, 1, 2, 7, 5, 9),
                  QStringLiteral("02.01.09 07:05:09")},
        StampCase{"MidnightIsTheDateAlone", IsoTwentyFourHour(), At(2011, 5, 14, 0, 0, 0),
                  QStringLiteral("2011-05-14")},
        StampCase{"MidnightWithMillisecondsIsTheDateAlone", UsTwelveHour(),
                  At(2011, 5, 14, 0, 0, 0, 999), QStringLiteral("5/14/2011")},
        StampCase{"OneSecondPastMidnightHasTheTime", IsoTwentyFourHour(), At(2011, 5, 14, 0, 0, 1),
                  QStringLiteral("2011-05-14 00:00:01")},
        StampCase{"FractionsAreNeverShown", IsoTwentyFourHour(), At(2011, 5, 14, 8, 3, 27, 999),
                  QStringLiteral("2011-05-14 08:03:27")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Takes the settings by value, so the caller's set stays as it was, and the member pointer picks
// the field to clear. An empty optional is how a setting that could not be read is represented.
TRegionalSettings Without(TRegionalSettings s, std::optional<QString> TRegionalSettings::*field) {
    s.*field = std::nullopt;
    return s;
}

// The same for the yes-or-no settings; the type of the member pointer selects the overload.
TRegionalSettings Without(TRegionalSettings s, std::optional<bool> TRegionalSettings::*field) {
    s.*field = std::nullopt;
    return s;
}

// The optional holds a value here, but that value is an empty string. The cases below expect the
// same stamp for this as for a setting that is absent.
TRegionalSettings WithEmpty(TRegionalSettings s, std::optional<QString> TRegionalSettings::*field) {
    s.*field = QString();
    return s;
}

// 12-hour settings whose designators are not the fallback ones, so a fallback shows.
TRegionalSettings TwelveHourWithZero() {
    // The leading zero of the ISO settings is kept, hence 08:03:27 with a designator. The
    // designator stands in front because the fallback position is behind, so removing
    // DesignatorFirst visibly moves it.
    TRegionalSettings s = IsoTwentyFourHour();
    s.TwentyFourHour = false;
    s.DesignatorFirst = true;
    return s;
}

// A fixture of its own, so that these rows run under their own suite name although the check is
// the same as in TimeStamp.
class Fallback : public ::testing::TestWithParam<StampCase> {};

TEST_P(Fallback, StandsInForAnUnreadableSetting) {
    const StampCase& c = GetParam();
    EXPECT_EQ(FormatTimeStamp(c.moment, c.settings).toStdString(), c.expected.toStdString());
}

// With no settings at all the stamp is 5/14/11 8:03:27 am, which shows the whole fallback set:
// month, day and two-digit year without padding, "/" and ":" as separators, a 12-hour clock
// without leading zero, and a lower-case designator behind. The other rows lose one setting and
// keep the rest, so only that part may change. Without its pattern, for example, the ISO date
// becomes 5-14-11: the fallback order, but still with the "-" that was given.
INSTANTIATE_TEST_SUITE_P(
    EachSetting, Fallback,
    ::testing::Values(
        StampCase{"Everything", TRegionalSettings{}, At(2011, 5, 14, 8, 3, 27),
                  QStringLiteral("5/14/11 8:03:27 am")},
        StampCase{"EverythingAfternoon", TRegionalSettings{}, At(2011, 5, 14, 15, 3, 27),
                  QStringLiteral("5/14/11 3:03:27 pm")},
        StampCase{"ShortDatePattern",
                  Without(IsoTwentyFourHour(), &TRegionalSettings::ShortDateFormat),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("5-14-11 08:03:27")},
        StampCase{"EmptyShortDatePattern",
                  WithEmpty(IsoTwentyFourHour(), &TRegionalSettings::ShortDateFormat),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("5-14-11 08:03:27")},
        StampCase{"DateSeparator", Without(IsoTwentyFourHour(), &TRegionalSettings::DateSeparator),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("2011/05/14 08:03:27")},
        StampCase{"EmptyDateSeparator",
                  WithEmpty(IsoTwentyFourHour(), &TRegionalSettings::DateSeparator),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("2011/05/14 08:03:27")},
        StampCase{"TimeSeparator",
                  [] {
                      // Two settings change in this row, so a lambda called on the spot builds
                      // them. The new pattern gives 14-05-2011, still joined by the given "-",
                      // while the missing time separator becomes a colon.
                      TRegionalSettings s = IsoTwentyFourHour();
                      s.TimeSeparator = std::nullopt;
                      s.ShortDateFormat = QStringLiteral("dd/mm/yyyy");
                      return s;
                  }(),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("14-05-2011 08:03:27")},
        StampCase{"TimeSeparatorReplacesAnEmptyOne",
                  [] {
                      TRegionalSettings s = IsoTwentyFourHour();
                      s.TimeSeparator = QStringLiteral("");
                      return s;
                  }(),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("2011-05-14 08:03:27")},
        StampCase{"ClockIsTwelveHour",
                  Without(IsoTwentyFourHour(), &TRegionalSettings::TwentyFourHour),
                  At(2011, 5, 14, 20, 3, 27), QStringLiteral("2011-05-14 08:03:27 PM")},
        StampCase{"HourHasNoLeadingZero",
                  Without(IsoTwentyFourHour(), &TRegionalSettings::HourLeadingZero),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("2011-05-14 8:03:27")},
        StampCase{"DesignatorStandsBehind",
                  Without(TwelveHourWithZero(), &TRegionalSettings::DesignatorFirst),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("2011-05-14 08:03:27 AM")},
        StampCase{"MorningDesignator",
                  Without(TwelveHourWithZero(), &TRegionalSettings::TimeAMString),
                  At(2011, 5, 14, 8, 3, 27), QStringLiteral("2011-05-14 am 08:03:27")},
        StampCase{"AfternoonDesignator",
                  Without(TwelveHourWithZero(), &TRegionalSettings::TimePMString),
                  At(2011, 5, 14, 18, 3, 27), QStringLiteral("2011-05-14 pm 06:03:27")},
        StampCase{"EmptyAfternoonDesignator",
                  WithEmpty(TwelveHourWithZero(), &TRegionalSettings::TimePMString),
                  At(2011, 5, 14, 18, 3, 27), QStringLiteral("2011-05-14 pm 06:03:27")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Both kinds of quotation mark protect their content and are dropped themselves, so the quoted m
// stays a letter while the bare m becomes 5. The moment is midnight, which keeps the time out of
// the expected text.
TEST(ShortDatePattern, CopiesQuotedTextAndOtherCharactersUnchanged) {
    TRegionalSettings s = IsoTwentyFourHour();
    s.ShortDateFormat = QStringLiteral("'Day' d, \"m\" m, yyyy");
    EXPECT_EQ(FormatTimeStamp(At(2011, 5, 14, 0, 0, 0), s).toStdString(), "Day 14, m 5, 2011");
}

// An upper-case M means the month just as a lower-case one does; the 4th shows that a single D
// does not pad.
TEST(ShortDatePattern, LettersAreNotCaseSensitive) {
    TRegionalSettings s = IsoTwentyFourHour();
    s.ShortDateFormat = QStringLiteral("M/D/YY");
    EXPECT_EQ(FormatTimeStamp(At(2011, 5, 4, 0, 0, 0), s).toStdString(), "5-4-11");
}

// Two expectations for each locale, because only an afternoon hour tells a 12-hour clock from a
// 24-hour one: 20:03:27 or 8:03:27 PM.
struct LocaleCase {
    const char* locale;
    QString expectedMorning;
    QString expectedEvening;
};

void PrintTo(const LocaleCase& c, std::ostream* out) {
    *out << c.locale;
}

class FromLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(FromLocale, FollowsTheLocalesShortDateAndLongTime) {
    const LocaleCase& c = GetParam();
    // QLocale falls back to the C locale for a name it does not know, so a misspelt name in the
    // table would show up as the fallback stamp.
    const TRegionalSettings settings =
        RegionalSettingsFromLocale(QLocale(QString::fromLatin1(c.locale)));
    EXPECT_EQ(FormatTimeStamp(At(2011, 5, 14, 8, 3, 27), settings).toStdString(),
              c.expectedMorning.toStdString());
    EXPECT_EQ(FormatTimeStamp(At(2011, 5, 14, 20, 3, 27), settings).toStdString(),
              c.expectedEvening.toStdString());
}

// The expected texts rest on the locale data that Qt carries, so an update of that data can change
// them without any change in the formatter. The rows differ in field order, separator, padding,
// year length and clock.
INSTANTIATE_TEST_SUITE_P(
    Locales, FromLocale,
    ::testing::Values(LocaleCase{"en_US", QStringLiteral("5/14/11 8:03:27 AM"),
                                 QStringLiteral("5/14/11 8:03:27 PM")},
                      LocaleCase{"en_GB", QStringLiteral("14/05/2011 08:03:27"),
                                 QStringLiteral("14/05/2011 20:03:27")},
                      LocaleCase{"de_DE", QStringLiteral("14.05.11 08:03:27"),
                                 QStringLiteral("14.05.11 20:03:27")},
                      LocaleCase{"sv_SE", QStringLiteral("2011-05-14 08:03:27"),
                                 QStringLiteral("2011-05-14 20:03:27")},
                      LocaleCase{"nl_NL", QStringLiteral("14-05-2011 08:03:27"),
                                 QStringLiteral("14-05-2011 20:03:27")}),
    [](const auto& testCase) { return std::string(testCase.param.locale); });

// The parameterized cases are registered under the prefix Locales, so this plain test can use the
// name FromLocale without clashing with their fixture. The lower-case designators prove that the
// fallback was used, as en_US would give AM and PM.
TEST(FromLocale, TheCLocaleHoldsNoSettingsAndEveryPartFallsBack) {
    const TRegionalSettings s = RegionalSettingsFromLocale(QLocale::c());
    EXPECT_EQ(FormatTimeStamp(At(2011, 5, 14, 8, 3, 27), s).toStdString(), "5/14/11 8:03:27 am");
    EXPECT_EQ(FormatTimeStamp(At(2011, 5, 14, 20, 3, 27), s).toStdString(), "5/14/11 8:03:27 pm");
}

TEST(FromLocale, ReadsTheDesignatorInFrontOfTheTime) {
    // A 12-hour format with the designator first, as some locales write it.
    const TRegionalSettings s =
        RegionalSettingsFromLocale(QLocale(QLocale::Korean, QLocale::SouthKorea));
    // A fatal check, since the next line dereferences the optional.
    ASSERT_TRUE(s.DesignatorFirst.has_value());
    EXPECT_TRUE(*s.DesignatorFirst);
    // Comparing with a filled optional checks two things at once: that the setting was found and
    // that it has this value.
    EXPECT_EQ(s.TwentyFourHour, std::optional<bool>(false));
    EXPECT_EQ(s.TimeAMString, std::optional<QString>(QStringLiteral("오전")));
}

} // namespace

namespace {

// The variables one probe run gets and the exact text it must print. The pairs go into a map-like
// environment, so their order has no meaning.
struct EnvironmentCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::string expected;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) {
    *out << c.name;
}

class FromEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

// The probe runs with only the given variables, so the test's own locale settings play no part.
TEST_P(FromEnvironment, TheStampFollowsTheLocaleThatGovernsTime) {
    const EnvironmentCase& c = GetParam();
    QProcessEnvironment environment;
    for (const auto& [variable, value] : c.environment)
        environment.insert(QString::fromLatin1(variable), QString::fromLatin1(value));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    // The macro must expand to a string literal, because QStringLiteral accepts nothing else. The
    // probe takes no arguments; its environment is its only input.
    probe.start(QStringLiteral(ROUTERKEEPER_STAMP_PROBE), {});
    // The checks build on each other: the exit status means something only once the process has
    // finished, and the exit code only after a normal exit. Each is fatal, so a probe that failed
    // to start or crashed is reported as such and not as a wrong stamp.
    ASSERT_TRUE(probe.waitForFinished(30000)) << probe.errorString().toStdString();
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    // The probe writes the stamp as UTF-8 without a newline, so its whole output is compared.
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).toStdString(), c.expected);
}

// Both stamps show the probe's fixed moment, 14 May 2011, 20:03:27. This one differs from the
// en_US stamp only in its lower-case "pm", and that is how the cases tell a fallback from US
// settings.
const std::string fallbackStamp = "5/14/11 8:03:27 pm";
const std::string germanStamp = "14.05.11 20:03:27";

// The rows pin down which variable wins: LC_ALL before LC_TIME, LC_TIME before LANG, with an empty
// LC_TIME passed over. So LC_ALL=C gives the fallback stamp even though LC_TIME and LANG both name
// German, and LC_MESSAGES has no influence. C, C.UTF-8, POSIX and an unknown name count as no
// settings at all; they do not lead on to the next variable, as LC_TIME=C.UTF-8 under a German
// LANG shows.
INSTANTIATE_TEST_SUITE_P(
    SystemProvider, FromEnvironment,
    ::testing::Values(
        EnvironmentCase{"EnglishMessagesGermanTime",
                        {{"LANG", "C.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}},
                        germanStamp},
        EnvironmentCase{"GermanLanguageMessagesInC",
                        {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "C"}},
                        germanStamp},
        EnvironmentCase{"OnlyTimeSet", {{"LC_TIME", "de_DE.UTF-8"}}, germanStamp},
        EnvironmentCase{
            "EmptyTimeCountsAsUnset", {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", ""}}, germanStamp},
        EnvironmentCase{"AllOverridesTime",
                        {{"LC_ALL", "C"}, {"LC_TIME", "de_DE.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
                        fallbackStamp},
        EnvironmentCase{"TimeInCUnderGermanLanguage",
                        {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "C.UTF-8"}},
                        fallbackStamp},
        EnvironmentCase{"TimeInPosix", {{"LC_TIME", "POSIX"}}, fallbackStamp},
        EnvironmentCase{"NothingSet", {}, fallbackStamp},
        EnvironmentCase{"UnknownLocaleName", {{"LC_TIME", "xx_QQ.UTF-8"}}, fallbackStamp},
        EnvironmentCase{"UnitedStatesTime",
                        {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "en_US.UTF-8"}},
                        "5/14/11 8:03:27 PM"}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& param) { return param.param.name; });

} // namespace
