// What a run with CAP_NET_RAW keeps of its caller's environment.
#include "SecureEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Variable {
    const char* name;
    bool kept;
};

// Each row names a way in that the toolkit or a library would follow, or a harmless setting.
constexpr Variable kVariables[] = {
    {"QT_PLUGIN_PATH", false},
    {"QT_QPA_PLATFORM_PLUGIN_PATH", false},
    {"QT_QPA_PLATFORMTHEME", false},
    {"QT_QPA_GENERIC_PLUGINS", false},
    {"QT_STYLE_OVERRIDE", false},
    {"QT_IM_MODULE", false},
    {"QT_DEBUG_PLUGINS", false},
    {"QT_LOGGING_RULES", false},
    {"GTK_MODULES", false},
    {"GTK_PATH", false},
    {"GIO_MODULE_DIR", false},
    {"XDG_CONFIG_HOME", false},
    {"XDG_DATA_DIRS", false},
    {"FONTCONFIG_FILE", false},
    {"ROUTERKEEPER_SWITCHES", false},
    {"LCX", false},
    {"DISPLAY", true},
    {"WAYLAND_DISPLAY", true},
    {"XAUTHORITY", true},
    {"XDG_RUNTIME_DIR", true},
    {"HOME", true},
    {"PATH", true},
    {"LANG", true},
    {"LC_ALL", true},
    {"LC_TIME", true},
    {"TZ", true},
    {"QT_QPA_PLATFORM", true},
    {"QT_SCALE_FACTOR", true},
    {"QT_FONT_DPI", true},
};

TEST(SecureEnvironment, KeepsOnlyWhereToDrawAndLanguageSettings) {
    for (const Variable& variable : kVariables) {
        EXPECT_EQ(IsSafeEnvironmentVariable(variable.name), variable.kept) << variable.name;
    }
    // Names are compared whole, with case.
    EXPECT_FALSE(IsSafeEnvironmentVariable("DISPLAY2"));
    EXPECT_FALSE(IsSafeEnvironmentVariable("display"));
    EXPECT_FALSE(IsSafeEnvironmentVariable("LC_"));
    EXPECT_FALSE(IsSafeEnvironmentVariable(""));
}

TEST(SecureEnvironment, RemovesEveryOtherVariableAndLeavesTheKeptOnesAlone) {
    for (const Variable& variable : kVariables)
        ASSERT_EQ(::setenv(variable.name, "/tmp/chosen by the caller=x", 1), 0);

    const std::vector<std::string> removed = KeepOnlySafeEnvironment();

    for (const Variable& variable : kVariables) {
        const char* value = std::getenv(variable.name);
        if (variable.kept) {
            ASSERT_NE(value, nullptr) << variable.name;
            EXPECT_STREQ(value, "/tmp/chosen by the caller=x") << variable.name;
            EXPECT_EQ(std::count(removed.begin(), removed.end(), variable.name), 0)
                << variable.name;
        } else {
            EXPECT_EQ(value, nullptr) << variable.name;
            EXPECT_EQ(std::count(removed.begin(), removed.end(), variable.name), 1)
                << variable.name;
        }
    }
    // Whatever else the test run had is gone too, unless it is safe.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        EXPECT_TRUE(IsSafeEnvironmentVariable(text.substr(0, text.find('=')))) << text;
    }
    // A second pass finds nothing more to remove.
    EXPECT_TRUE(KeepOnlySafeEnvironment().empty());
}

TEST(SecureEnvironment, AnOrdinaryRunIsNotPrivileged) {
    // ctest starts this program without any file capability or set-id bit; even as root the
    // loader's secure mode is off then.
    EXPECT_FALSE(RunsWithRaisedPrivilege());
}

} // namespace
