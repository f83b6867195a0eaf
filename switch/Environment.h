// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Where the library finds its files: environment variables and the user's directories.
#pragma once

#include <optional>
#include <string>

namespace routerkeeper::powerswitch {

// The variable's value when it is set and not empty.
std::optional<std::string> environmentValue(const char* name);

// $variable when it holds an absolute path (relative ones are ignored, as the XDG base
// directory rules ask), else $HOME/fallbackBelowHome, else the home of the user's account.
std::optional<std::string> userDirectory(const char* variable, const char* fallbackBelowHome);

} // namespace routerkeeper::powerswitch
