// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The router setting read from routerkeeper.toml into the address box before the creation
// handler runs, and the one log line a file that cannot be used gives.
#include "CapturedStandardError.h"
#include "KeeperFixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace keepertest {
namespace {

// Root reads any file whatever its mode; for the unreadable case the calling thread gives up the
// two capabilities that allow that, and takes them back afterwards.
class WithoutFileReadOverride {
public:
    WithoutFileReadOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileReadOverride() {
        if (active_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileReadOverride(const WithoutFileReadOverride&) = delete;
    WithoutFileReadOverride& operator=(const WithoutFileReadOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// What the user's file is: a text, a FIFO, a file that cannot be read, or a text hidden behind a
// folder that cannot be searched, or behind a path whose folder part is a file.
enum class TKind { Text, Fifo, Unreadable, UnsearchableFolder, FolderIsAFile };

const QString stays = QStringLiteral("the router address stays 192.168.0.9");
const QString wholeFile =
    QStringLiteral("no setting is used, the router address stays 192.168.0.9");

struct SettingCase {
    const char* name;
    std::optional<QByteArray> userFile;   // the file in the user's folder, if any
    std::optional<QByteArray> systemFile; // the file in /etc's stand-in, if any
    TKind kind = TKind::Text;             // what the user's file is
    QString expectedAddress;
    int expectedLine = 0;                // the line the log names; 0: a problem without a line
    QString expectedProblem;             // empty: no log line at all
    QString expectedConsequence = stays; // what the log line ends with
};

void PrintTo(const SettingCase& c, std::ostream* out) {
    *out << c.name;
}

class RouterSetting : public KeeperTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(RouterSetting, AddressBoxAndLogFollowTheFile) {
    const SettingCase& c = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QString user = root.filePath(QStringLiteral("config/routerkeeper"));
    const QString system = root.filePath(QStringLiteral("etc/routerkeeper"));
    ASSERT_TRUE(QDir().mkpath(user));
    ASSERT_TRUE(QDir().mkpath(system));
    const QString userPath = user + QStringLiteral("/routerkeeper.toml");
    const auto write = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
    };
    if (c.kind == TKind::Fifo) {
        ASSERT_EQ(::mkfifo(userPath.toLocal8Bit().constData(), 0644), 0);
    } else if (c.userFile) {
        write(userPath, *c.userFile);
    }
    if (c.kind == TKind::Unreadable) {
        ASSERT_TRUE(QFile::setPermissions(userPath, QFileDevice::Permissions()));
    }
    if (c.kind == TKind::UnsearchableFolder) {
        ASSERT_TRUE(QFile::setPermissions(user, QFileDevice::Permissions()));
    }
    if (c.kind == TKind::FolderIsAFile) {
        // The folder searched is the file itself: its name plus "/routerkeeper.toml" is ENOTDIR.
        user = userPath;
    }
    if (c.systemFile) {
        write(system + QStringLiteral("/routerkeeper.toml"), *c.systemFile);
    }

    settingFolders = {user.toStdString(), system.toStdString()};
    {
        // A FIFO without a writer would block an opening reader here for good.
        const WithoutFileReadOverride unprivileged;
        StartWithRouterSwitch();
    }

    EXPECT_EQ(window->Edit1->text(), c.expectedAddress);
    const QStringList lines = LogMessages();
    if (c.expectedProblem.isEmpty()) {
        EXPECT_TRUE(lines.isEmpty()) << lines.join(u'\n').toStdString();
        return;
    }
    ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
    QString where = QStringLiteral(" - Settings file ") + userPath;
    if (c.expectedLine > 0)
        where += QStringLiteral(", line %1").arg(c.expectedLine);
    EXPECT_TRUE(lines[0].startsWith(where + QStringLiteral(": "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("; ") + c.expectedConsequence))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(c.expectedProblem)) << lines[0].toStdString();
    // The discovery ran after the setting was read: the switch was found all the same.
    EXPECT_TRUE(window->CheckBox1->isChecked());
}

const QString designed = QStringLiteral("192.168.0.9");

INSTANTIATE_TEST_SUITE_P(
    Files, RouterSetting,
    ::testing::Values(
        SettingCase{"NoFile", std::nullopt, std::nullopt, TKind::Text, designed, 0, {}},
        SettingCase{
            "NoKey", QByteArray("# nothing set yet\n"), std::nullopt, TKind::Text, designed, 0, {}},
        SettingCase{"UserAddress",
                    QByteArray("# home\nrouter = \"10.0.0.1\"\n"),
                    QByteArray("router = \"192.168.1.1\"\n"),
                    TKind::Text,
                    QStringLiteral("10.0.0.1"),
                    0,
                    {}},
        SettingCase{"SystemAddressWhenTheUserHasNone",
                    std::nullopt,
                    QByteArray("router = \"router.lan\"\n"),
                    TKind::Text,
                    QStringLiteral("router.lan"),
                    0,
                    {}},
        SettingCase{"BadToml", QByteArray("# home\nrouter = 10.0.0.1\n"),
                    QByteArray("router = \"192.168.1.1\"\n"), TKind::Text, designed, 2,
                    QStringLiteral("Error while parsing"), wholeFile},
        SettingCase{"NotAText", QByteArray("\n\nrouter = 10\n"), std::nullopt, TKind::Text,
                    designed, 3, QStringLiteral("router is not a text")},
        SettingCase{"EmptyText", QByteArray("router = \"\"\n"), std::nullopt, TKind::Text, designed,
                    1, QStringLiteral("router is empty")},
        SettingCase{"BlankInside", QByteArray("router = \"10.0.0.1 # home\"\n"), std::nullopt,
                    TKind::Text, designed, 1,
                    QStringLiteral("router holds a blank or a control character")},
        // An unknown key is named and left alone; the keys beside it are used.
        SettingCase{"UnknownKey", QByteArray("router = \"10.0.0.1\"\nroutr = \"10.0.0.2\"\n"),
                    std::nullopt, TKind::Text, QStringLiteral("10.0.0.1"), 2,
                    QStringLiteral("unknown key \"routr\""), QStringLiteral("it is ignored")},
        SettingCase{"UnknownTable", QByteArray("router = \"10.0.0.1\"\n\n[switch]\n"), std::nullopt,
                    TKind::Text, QStringLiteral("10.0.0.1"), 3,
                    QStringLiteral("unknown key \"switch\""), QStringLiteral("it is ignored")},
        SettingCase{"BadValueOfAnotherKey", QByteArray("misses = 0\nrouter = \"10.0.0.1\"\n"),
                    std::nullopt, TKind::Text, QStringLiteral("10.0.0.1"), 1,
                    QStringLiteral("misses must be a whole number from 1 to 10"),
                    QStringLiteral("misses stays 1")},
        // A no-break space where TOML wants a blank: refused by name, never handed to the parser.
        SettingCase{"NonAsciiBlank", QByteArray("# home\nrouter\xC2\xA0= \"10.0.0.1\"\n"),
                    std::nullopt, TKind::Text, designed, 2,
                    QStringLiteral("a character beyond ASCII outside a string or comment"),
                    wholeFile},
        SettingCase{"Fifo", std::nullopt, std::nullopt, TKind::Fifo, designed, 0,
                    QStringLiteral("not a regular file"), wholeFile},
        SettingCase{"Unreadable", QByteArray("router = \"10.0.0.1\"\n"), std::nullopt,
                    TKind::Unreadable, designed, 0, QStringLiteral("Permission denied"), wholeFile},
        // Nothing to read where the user's folder cannot be searched or is no folder: the
        // system's file is used, and the log starts empty.
        SettingCase{"UnsearchableFolder",
                    QByteArray("router = \"10.0.0.1\"\n"),
                    QByteArray("router = \"router.lan\"\n"),
                    TKind::UnsearchableFolder,
                    QStringLiteral("router.lan"),
                    0,
                    {}},
        SettingCase{"FolderIsAFile",
                    QByteArray("router = \"10.0.0.1\"\n"),
                    std::nullopt,
                    TKind::FolderIsAFile,
                    designed,
                    0,
                    {}}),
    [](const ::testing::TestParamInfo<SettingCase>& param) { return param.param.name; });

// Whether a text holds a C0 or C1 control character or DEL.
bool HoldsControl(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
            return true;
    return false;
}

struct ControlCase {
    const char* name;
    QByteArray file;
    QString shown; // how the key appears on the row and on standard error
};

void PrintTo(const ControlCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsControlCharacters : public KeeperTest,
                                  public ::testing::WithParamInterface<ControlCase> {};

// A key that the file spells with control characters is named in the log: on the row and on
// standard error it is escaped, and on standard error it stays one line.
TEST_P(SettingsControlCharacters, ReachTheRowAndStandardErrorEscaped) {
    const ControlCase& c = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString user = root.filePath(QStringLiteral("config/routerkeeper"));
    ASSERT_TRUE(QDir().mkpath(user));
    QFile file(user + QStringLiteral("/routerkeeper.toml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(c.file), c.file.size());
    file.close();
    settingFolders = {user.toStdString()};

    QByteArray written;
    {
        CapturedStandardError captured;
        StartWithRouterSwitch();
        written = captured.Take();
    }

    const QStringList lines = LogMessages();
    ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].contains(c.shown)) << lines[0].toStdString();
    EXPECT_FALSE(HoldsControl(lines[0])) << lines[0].toStdString();

    ASSERT_TRUE(written.endsWith('\n')) << written.toStdString();
    const QString mirrored = QString::fromUtf8(written.chopped(1));
    EXPECT_TRUE(mirrored.contains(c.shown)) << written.toStdString();
    EXPECT_FALSE(HoldsControl(mirrored)) << written.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    SettingKeys, SettingsControlCharacters,
    ::testing::Values(
        ControlCase{"EscapeSequences", QByteArray("\"\\u001b]0;owned\\u0007\\u001b[2J\" = 1\n"),
                    QStringLiteral("\\e]0;owned\\x07\\e[2J")},
        // A C1 control written in UTF-8 into the file as it is.
        ControlCase{"C1InUtf8",
                    QByteArray("\"a\xC2\x9B"
                               "31mb\xC2\x85"
                               "c\" = 1\n"),
                    QStringLiteral("a\\u009b31mb\\u0085c")},
        ControlCase{"LineBreakForgingALine",
                    QByteArray("\"x\\r\\n2026-12-16 08:00:00 - Router turned Off\" = 1\n"),
                    QStringLiteral("x\\r\\n2026-12-16 08:00:00 - Router turned Off")},
        ControlCase{"DeleteAndBell", QByteArray("\"a\\u007fb\\u0008c\" = 1\n"),
                    QStringLiteral("a\\x7fb\\x08c")}),
    [](const ::testing::TestParamInfo<ControlCase>& param) { return param.param.name; });

TEST(RouterSettingFolders, UserFolderFirstThenTheSystemOne) {
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(RouterSettingFolders(),
              (std::vector<std::string>{"/tmp/cfg/routerkeeper", "/etc/routerkeeper"}));
    // Unset or relative: the default under the home folder.
    qputenv("HOME", "/home/someone");
    qputenv("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(
        RouterSettingFolders(),
        (std::vector<std::string>{"/home/someone/.config/routerkeeper", "/etc/routerkeeper"}));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(RouterSettingFolders().front(), "/home/someone/.config/routerkeeper");
    qputenv("HOME", savedHome);
    if (savedConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", savedConfig);
}

// Each key on its own: a good value is used, a bad one is one problem naming the line, and that
// key keeps its default while the others are read.
struct KeyCase {
    const char* name;
    QByteArray toml;
    TRouterSetting expected;           // Problems: the texts behind "line N: "
    std::vector<std::string> problems; // "N: problem; consequence"
};

void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << c.name;
}

TRouterSetting With(const std::function<void(TRouterSetting&)>& change) {
    TRouterSetting setting;
    change(setting);
    return setting;
}

class SettingKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SettingKeys, GoodValuesAreUsedAndBadOnesKeepTheirDefault) {
    const KeyCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("routerkeeper.toml"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.toml);
    file.close();
    TSettingSource source;
    source.File = path.toStdString();

    const TRouterSetting got = ReadRouterSetting(source);
    EXPECT_EQ(got.Address, c.expected.Address);
    EXPECT_EQ(got.Misses, c.expected.Misses);
    EXPECT_EQ(got.MaxPowerCyclesPerHour, c.expected.MaxPowerCyclesPerHour);
    EXPECT_EQ(got.Notify, c.expected.Notify);
    EXPECT_EQ(got.OnEvent, c.expected.OnEvent);
    EXPECT_EQ(got.Switches, c.expected.Switches);
    std::vector<std::string> expectedLines;
    for (const std::string& problem : c.problems)
        expectedLines.push_back(" - Settings file " + source.File + ", line " + problem);
    EXPECT_EQ(got.Problems, expectedLines);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SettingKeys,
    ::testing::Values(
        KeyCase{"Defaults", "", TRouterSetting{}, {}},
        KeyCase{"AllSet",
                "router = \"10.1.1.1\"\nmisses = 3\nmax_power_cycles_per_hour = 4\n"
                "notify = false\non_event = [\"/usr/local/bin/tell\", \"--quiet\"]\n"
                "switches = \"/etc/routerkeeper/lab.switches.toml\"\n",
                With([](TRouterSetting& s) {
                    s.Address = "10.1.1.1";
                    s.Misses = 3;
                    s.MaxPowerCyclesPerHour = 4;
                    s.Notify = false;
                    s.OnEvent = {"/usr/local/bin/tell", "--quiet"};
                    s.Switches = "/etc/routerkeeper/lab.switches.toml";
                }),
                {}},
        KeyCase{
            "MissesBounds", "misses = 10\n", With([](TRouterSetting& s) { s.Misses = 10; }), {}},
        KeyCase{"MissesOutOfRange",
                "misses = 11\nrouter = \"10.1.1.1\"\n",
                With([](TRouterSetting& s) { s.Address = "10.1.1.1"; }),
                {"1: misses must be a whole number from 1 to 10; misses stays 1"}},
        KeyCase{"MissesNotANumber",
                "misses = \"2\"\n",
                TRouterSetting{},
                {"1: misses must be a whole number from 1 to 10; misses stays 1"}},
        KeyCase{"MissesFraction",
                "misses = 2.5\n",
                TRouterSetting{},
                {"1: misses must be a whole number from 1 to 10; misses stays 1"}},
        KeyCase{"CapNegative",
                "max_power_cycles_per_hour = -1\n",
                TRouterSetting{},
                {"1: max_power_cycles_per_hour must be a whole number from 0 to 60; power-cycles "
                 "stay unlimited"}},
        KeyCase{"NotifyNotABoolean",
                "notify = \"no\"\n",
                TRouterSetting{},
                {"1: notify must be true or false; notifications stay on"}},
        KeyCase{"OnEventRelative",
                "on_event = [\"tell\"]\n",
                TRouterSetting{},
                {"1: on_event must start with the program's absolute path; no event program is "
                 "run"}},
        KeyCase{"OnEventAText",
                "on_event = \"/usr/bin/tell --quiet\"\n",
                TRouterSetting{},
                {"1: on_event must be a list of texts, the program's absolute path first; no "
                 "event program is run"}},
        KeyCase{"OnEventEmpty",
                "on_event = []\n",
                TRouterSetting{},
                {"1: on_event must be a list of texts, the program's absolute path first; no "
                 "event program is run"}},
        KeyCase{"SwitchesRelative",
                "switches = \"lab.toml\"\n",
                TRouterSetting{},
                {"1: switches must be the absolute path of the switch file; the switch file is "
                 "looked up as usual"}},
        KeyCase{"SeveralProblemsOneLineEach",
                "misses = 0\nnotify = 1\nrouter = \"10.1.1.1\"\ncolour = \"red\"\n",
                With([](TRouterSetting& s) { s.Address = "10.1.1.1"; }),
                {"1: misses must be a whole number from 1 to 10; misses stays 1",
                 "2: notify must be true or false; notifications stay on",
                 "4: unknown key \"colour\"; it is ignored"}}),
    [](const ::testing::TestParamInfo<KeyCase>& param) { return param.param.name; });

// $ROUTERKEEPER_SETTINGS replaces the folders when it is absolute.
TEST(RouterSettingSource, AnAbsoluteVariableNamesTheFileARelativeOneIsIgnoredWithANotice) {
    const QByteArray saved = qgetenv("ROUTERKEEPER_SETTINGS");
    qputenv("ROUTERKEEPER_SETTINGS", "/etc/routerkeeper/attic.toml");
    TSettingSource source = RouterSettingSource();
    EXPECT_EQ(source.File, "/etc/routerkeeper/attic.toml");
    EXPECT_TRUE(source.Notice.empty());
    qputenv("ROUTERKEEPER_SETTINGS", "attic.toml");
    source = RouterSettingSource();
    EXPECT_TRUE(source.File.empty());
    EXPECT_EQ(source.Folders, RouterSettingFolders());
    EXPECT_EQ(source.Notice,
              " - ROUTERKEEPER_SETTINGS is not an absolute path (attic.toml); it is ignored");
    qputenv("ROUTERKEEPER_SETTINGS", "");
    source = RouterSettingSource();
    EXPECT_TRUE(source.File.empty());
    EXPECT_TRUE(source.Notice.empty());
    if (saved.isNull())
        qunsetenv("ROUTERKEEPER_SETTINGS");
    else
        qputenv("ROUTERKEEPER_SETTINGS", saved);
}

TEST_F(KeeperTest, ANamedFileThatIsMissingIsOneLineTheFoldersAreNotSearched) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("routerkeeper"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile other(folder + QStringLiteral("/routerkeeper.toml"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("router = \"10.9.9.9\"\n");
    other.close();
    settingFolders = {folder.toStdString()};
    settingsFile = root.filePath(QStringLiteral("missing.toml")).toStdString();
    StartWithRouterSwitch();
    EXPECT_EQ(window->Edit1->text(), QStringLiteral("192.168.0.9"));
    EXPECT_EQ(LogMessages(),
              QStringList{QString::fromStdString(
                  " - Settings file " + settingsFile +
                  ": No such file or directory; no setting is used, the router address stays "
                  "192.168.0.9")});
}

// The reader runs inside the application-wide catch: a failure there is a log line, and the
// discovery runs all the same.
TEST_F(KeeperTest, AFailureWhileReadingTheSettingsIsLoggedAndTheStartGoesOn) {
    settingsReader = [](const TSettingSource&) -> TRouterSetting {
        throw std::runtime_error("settings reader failed");
    };
    StartWithRouterSwitch();
    EXPECT_EQ(LogMessages(),
              QStringList{QStringLiteral(" - General Exception: settings reader failed")});
    EXPECT_EQ(window->Edit1->text(), QStringLiteral("192.168.0.9"));
    EXPECT_TRUE(window->CheckBox1->isChecked());
}

} // namespace
} // namespace keepertest
