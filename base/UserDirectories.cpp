// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "UserDirectories.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace routerkeeper::base {

// Works out per-user folders in layers: a variable's value, the same value accepted only if
// absolute, the home folder, and finally a named folder with a fallback below home. An empty
// variable counts as unset throughout, so it leads to the next choice. When no layer has an answer
// the result is nullopt, which callers must handle.
std::optional<std::string> environmentValue(const char* name) {
#if defined(__GLIBC__)
    const char* value = ::secure_getenv(name);
#else
    const char* value = std::getenv(name);
#endif
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> absolutePathFrom(const char* variable) {
    // Reading the first character needs no length check, because environmentValue() never returns
    // an empty string.
    if (auto value = environmentValue(variable); value && value->front() == '/')
        return value;
    return std::nullopt;
}

std::optional<std::string> homeDirectory() {
    if (auto home = environmentValue("HOME"))
        return home;
    // getpwuid_r: the library's callers may have threads of their own reading the account table.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the account has no entry, and then leaves found null, so both
    // are tested. The folder's text lies in buffer and is copied out before that is freed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> userDirectory(const char* variable, const char* fallbackBelowHome) {
    if (auto value = absolutePathFrom(variable))
        return value;
    // A relative value in the variable ends up here too: with HOME=/home/u and .config the result
    // is /home/u/.config.
    if (auto home = homeDirectory())
        return *home + "/" + fallbackBelowHome;
    return std::nullopt;
}

} // namespace routerkeeper::base
