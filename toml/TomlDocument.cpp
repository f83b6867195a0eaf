// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "TomlDocument.h"

#include "TomlPrecheck.h"

#include <utility>

namespace routerkeeper::tomlread {

// Turns TOML text into a table in two stages: the ASCII rewrite runs first, and toml++ is given
// its output only when that stage named no problem. A failure in either stage returns early with
// problem set and table still empty, so problem is to be checked before table is used.
TomlReading readTomlDocument(std::string_view text, std::string_view sourceName) {
    TomlReading reading;
    const tomlcheck::AsciiDocument ascii = tomlcheck::asciiDocument(text);
    if (ascii.problemOffset) {
        // The position in the file as written, not in its ASCII form.
        const tomlcheck::TextPosition where = tomlcheck::positionOf(text, *ascii.problemOffset);
        reading.problem = TomlProblem{where.line, where.column, ascii.problem};
        return reading;
    }
    toml::parse_result parsed = toml::parse(ascii.text, sourceName);
    // With exceptions off, a failed parse shows only as a false result; table() may be taken only
    // past this check.
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        reading.problem = TomlProblem{static_cast<int>(error.source().begin.line),
                                      static_cast<int>(error.source().begin.column),
                                      std::string(error.description())};
        return reading;
    }
    reading.table = std::move(parsed).table();
    return reading;
}

} // namespace routerkeeper::tomlread
