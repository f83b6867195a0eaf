// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "Environment.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace routerkeeper::powerswitch {

std::optional<std::string> environmentValue(const char* name) {
    // A set-id program must not let its caller's environment choose files or programs.
#if defined(__GLIBC__)
    const char* value = ::secure_getenv(name);
#else
    const char* value = std::getenv(name);
#endif
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> userDirectory(const char* variable, const char* fallbackBelowHome) {
    // front() needs a character to look at; environmentValue never hands back an empty string, so
    // a value that is present has one.
    if (auto value = environmentValue(variable); value && value->front() == '/')
        return value;
    std::optional<std::string> home = environmentValue("HOME");
    if (!home) {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both
        // are tested. The strings of entry lie inside buffer, which is why pw_dir is copied before
        // the block ends. A failed lookup simply counts as no home.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
            home = std::string(found->pw_dir);
    }
    if (!home)
        return std::nullopt;
    return *home + "/" + fallbackBelowHome;
}

} // namespace routerkeeper::powerswitch
