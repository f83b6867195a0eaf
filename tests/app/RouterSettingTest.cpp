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

#include <optional>
#include <ostream>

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

enum class TKind { Text, Fifo, Unreadable };

struct SettingCase {
    const char* name;
    std::optional<QByteArray> userFile;   // the file in the user's folder, if any
    std::optional<QByteArray> systemFile; // the file in /etc's stand-in, if any
    TKind kind = TKind::Text;             // what the user's file is
    QString expectedAddress;
    int expectedLine = 0;    // the line the log names; 0: a problem without a line
    QString expectedProblem; // empty: no log line at all
};

void PrintTo(const SettingCase& c, std::ostream* out) {
    *out << c.name;
}

class RouterSetting : public KeeperTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(RouterSetting, AddressBoxAndLogFollowTheFile) {
    const SettingCase& c = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString user = root.filePath(QStringLiteral("config/routerkeeper"));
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
    const QString stays = QStringLiteral("; the router address stays 192.168.0.9");
    EXPECT_TRUE(lines[0].startsWith(where + QStringLiteral(": "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(stays)) << lines[0].toStdString();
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
                    QStringLiteral("Error while parsing")},
        SettingCase{"NotAText", QByteArray("\n\nrouter = 10\n"), std::nullopt, TKind::Text,
                    designed, 3, QStringLiteral("router is not a text")},
        SettingCase{"EmptyText", QByteArray("router = \"\"\n"), std::nullopt, TKind::Text, designed,
                    1, QStringLiteral("router is empty")},
        SettingCase{"BlankInside", QByteArray("router = \"10.0.0.1 # home\"\n"), std::nullopt,
                    TKind::Text, designed, 1,
                    QStringLiteral("router holds a blank or a control character")},
        SettingCase{"UnknownKey", QByteArray("router = \"10.0.0.1\"\nroutr = \"10.0.0.2\"\n"),
                    std::nullopt, TKind::Text, designed, 2,
                    QStringLiteral("unknown key \"routr\"")},
        SettingCase{"UnknownTable", QByteArray("router = \"10.0.0.1\"\n\n[switch]\n"), std::nullopt,
                    TKind::Text, designed, 3, QStringLiteral("unknown key \"switch\"")},
        // A no-break space where TOML wants a blank: refused by name, never handed to the parser.
        SettingCase{"NonAsciiBlank", QByteArray("# home\nrouter\xC2\xA0= \"10.0.0.1\"\n"),
                    std::nullopt, TKind::Text, designed, 2,
                    QStringLiteral("a character beyond ASCII outside a string or comment")},
        SettingCase{"Fifo", std::nullopt, std::nullopt, TKind::Fifo, designed, 0,
                    QStringLiteral("not a regular file")},
        SettingCase{"Unreadable", QByteArray("router = \"10.0.0.1\"\n"), std::nullopt,
                    TKind::Unreadable, designed, 0, QStringLiteral("Permission denied")}),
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

} // namespace
} // namespace keepertest
