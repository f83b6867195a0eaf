// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The one way routerkeeper reads a TOML document, shared by the switch library (the switch file)
// and the program (its settings file): the text is checked and rewritten in ASCII alone
// (TomlPrecheck.h says why), then parsed by toml++ without exceptions. Qt-free; built
// position-independent and with hidden symbols, so the switch library takes it in without
// exporting any of it.

// Every user parses with the same configuration of toml++: its results, not its exceptions.
#ifndef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#endif
#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>

namespace routerkeeper::tomlread {

// Where a document cannot be read, and why: line and column from 1 (0 where toml++ named none).
struct TomlProblem {
    int line = 0;
    int column = 0;
    std::string message;
};

struct TomlReading {
    toml::table table;                  // empty when there is a problem
    std::optional<TomlProblem> problem; // set: the document as a whole is not read
};

// Reads the document; sourceName is what toml++ records as the source of every node.
TomlReading readTomlDocument(std::string_view text, std::string_view sourceName);

} // namespace routerkeeper::tomlread
