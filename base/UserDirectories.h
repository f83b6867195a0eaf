// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The user's folders as the XDG base directory rules name them, resolved the same way by the
// program (its settings file, its runtime folder) and the switch library (the switch file, its
// state folder).

#include <optional>
#include <string>

namespace routerkeeper::base {

// The variable's value when it is set and not empty. A set-id or capability-raised program
// (AT_SECURE) sees none: its caller's environment must not choose its files or programs.
std::optional<std::string> environmentValue(const char* name);

// The variable's value when it is an absolute path; a relative one is ignored, as the XDG rules
// ask.
std::optional<std::string> absolutePathFrom(const char* variable);

// $HOME, else the home folder of the process's account.
std::optional<std::string> homeDirectory();

// $variable when absolute, else the home folder followed by "/" and fallbackBelowHome:
// userDirectory("XDG_CONFIG_HOME", ".config"), userDirectory("XDG_STATE_HOME", ".local/state").
std::optional<std::string> userDirectory(const char* variable, const char* fallbackBelowHome);

} // namespace routerkeeper::base
