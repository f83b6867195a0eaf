#include "SecureEnvironment.h"

#include <array>
#include <cstdlib>

#if defined(__linux__)
#include <sys/auxv.h>
#endif

extern char** environ;

bool RunsWithRaisedPrivilege() {
#if defined(__linux__)
    return ::getauxval(AT_SECURE) != 0;
#else
    return false;
#endif
}

bool IsSafeEnvironmentVariable(std::string_view name) {
    // Where and how to draw, who the user is, language and time zone (the C library itself
    // checks TZ file names in this mode). Nothing here names a library, a plugin or a module.
    static constexpr std::array<std::string_view, 22> kSafe = {
        "DISPLAY",
        "WAYLAND_DISPLAY",
        "XAUTHORITY",
        "XDG_RUNTIME_DIR",
        "XDG_SESSION_TYPE",
        "XDG_CURRENT_DESKTOP",
        "DBUS_SESSION_BUS_ADDRESS",
        "HOME",
        "USER",
        "LOGNAME",
        "PATH",
        "LANG",
        "LANGUAGE",
        "TZ",
        "QT_QPA_PLATFORM",
        "QT_SCALE_FACTOR",
        "QT_SCREEN_SCALE_FACTORS",
        "QT_ENABLE_HIGHDPI_SCALING",
        "QT_AUTO_SCREEN_SCALE_FACTOR",
        "QT_SCALE_FACTOR_ROUNDING_POLICY",
        "QT_FONT_DPI",
        "LC_ALL",
    };
    for (const std::string_view safe : kSafe) {
        if (name == safe)
            return true;
    }
    // The locale categories: LC_CTYPE, LC_TIME, ...
    return name.size() > 3 && name.substr(0, 3) == "LC_";
}

std::vector<std::string> KeepOnlySafeEnvironment() {
    std::vector<std::string> unsafe;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (!IsSafeEnvironmentVariable(name))
            unsafe.emplace_back(name);
    }
    // Removed only after the walk: unsetenv reshuffles the array being walked.
    for (const std::string& name : unsafe)
        ::unsetenv(name.c_str());
    return unsafe;
}
