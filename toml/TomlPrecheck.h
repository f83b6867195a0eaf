// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The one defence against a fault of toml++ 3.3: its test "is this character whitespace beyond
// ASCII?" (is_non_ascii_horizontal_whitespace) ends in a default marked unreachable, which many
// non-ASCII characters do reach (é, Cyrillic letters, Arabic presentation forms, ...) wherever
// toml++ looks for whitespace or for the end of a value, on its error paths too; reaching it is
// undefined behaviour (the switch file's fuzz target found it). So toml++ is never given a byte
// beyond ASCII: the document is handed over written in ASCII alone, with the same meaning.
// - Outside strings and comments a character beyond ASCII is never valid TOML: refused, with its
//   position.
// - In a basic string ("..." or """...""") it becomes its escape (\uXXXX or \UXXXXXXXX), which
//   toml++ decodes back to the very same characters.
// - A literal string ('...' or '''...''') holding one becomes the basic string of the same text.
// - In a comment it becomes '?': comments carry no meaning.
// Where this reading of strings and comments differs from toml++'s on a malformed file, the file
// stays malformed, and what toml++ sees is still ASCII. Used through readTomlDocument()
// (TomlDocument.h), the one reading of TOML that the switch library and the program share.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace routerkeeper::tomlcheck {

struct TextPosition {
    int line = 1;
    int column = 1;
};

// Line and column (both from 1) of a byte offset.
inline TextPosition positionOf(std::string_view text, std::size_t offset) {
    TextPosition position;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else {
            ++position.column;
        }
    }
    return position;
}

struct AsciiDocument {
    std::string text; // what toml++ may parse, when no problem was found
    std::optional<std::size_t> problemOffset;
    std::string problem;
};

namespace detail {

// The code point of the UTF-8 sequence at text[at] (a byte beyond ASCII), and its length; nullopt
// for a sequence that is not well-formed UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut off).
inline std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text,
                                                                  std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t point = 0;
    char32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1FU;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0FU;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07U;
        lowest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0U) != 0x80U)
            return std::nullopt;
        point = (point << 6U) | (byte(at + i) & 0x3FU);
    }
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return std::nullopt;
    return std::pair{point, length};
}

inline std::string escapeOf(char32_t point) {
    char buffer[12];
    if (point <= 0xFFFF)
        std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(point));
    else
        std::snprintf(buffer, sizeof buffer, "\\U%08X", static_cast<unsigned>(point));
    return buffer;
}

inline bool isAscii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

} // namespace detail

inline AsciiDocument asciiDocument(std::string_view text) {
    AsciiDocument result;
    std::string& out = result.text;
    out.reserve(text.size());
    const auto at = [&](std::size_t i, std::string_view what) {
        return text.substr(i, what.size()) == what;
    };
    const auto fail = [&](std::size_t offset, std::string why) {
        result.problemOffset = offset;
        result.problem = std::move(why);
        result.text.clear();
        return result;
    };
    // Copies the non-ASCII character at i as its escape (or as '?'); false when it is not
    // well-formed UTF-8.
    const auto copyBeyondAscii = [&](std::size_t& i, bool asEscape) {
        const auto decoded = detail::decodeUtf8(text, i);
        if (!decoded)
            return false;
        out += asEscape ? detail::escapeOf(decoded->first) : std::string("?");
        i += decoded->second - 1;
        return true;
    };
    // The end of a multi-line string's content: the closing delimiter may follow up to two
    // quotes of the content itself.
    const auto contentEnd = [&](std::size_t closing, char quote) {
        std::size_t quotes = 0;
        while (closing + quotes < text.size() && text[closing + quotes] == quote && quotes < 5)
            ++quotes;
        return closing + quotes - 3;
    };
    const char* const notUtf8 = "a byte sequence that is not UTF-8";

    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!detail::isAscii(c))
            return fail(i, "a character beyond ASCII outside a string or comment");
        if (c == '#') {
            for (; i < text.size() && text[i] != '\n'; ++i) {
                if (detail::isAscii(text[i]))
                    out += text[i];
                else if (!copyBeyondAscii(i, false))
                    return fail(i, notUtf8);
            }
            continue;
        }
        if (c == '"') {
            const bool multiLine = at(i, "\"\"\"");
            const std::size_t open = multiLine ? 3 : 1;
            out.append(text.substr(i, open));
            i += open;
            while (i < text.size()) {
                if (multiLine ? at(i, "\"\"\"") : (text[i] == '"' || text[i] == '\n'))
                    break;
                if (text[i] == '\\' && i + 1 < text.size()) {
                    // An escape is copied as it stands; one of a character beyond ASCII is no
                    // escape TOML knows, and must not become "\\" followed by ASCII text.
                    if (!detail::isAscii(text[i + 1]))
                        return fail(i + 1, "an escape of a character beyond ASCII");
                    out.append(text.substr(i, 2));
                    i += 2;
                    continue;
                }
                if (detail::isAscii(text[i]))
                    out += text[i];
                else if (!copyBeyondAscii(i, true))
                    return fail(i, notUtf8);
                ++i;
            }
            if (multiLine && i < text.size()) {
                const std::size_t end = contentEnd(i, '"') + 3;
                out.append(text.substr(i, end - i));
                i = end;
            } else if (!multiLine && i < text.size() && text[i] == '"') {
                out += '"';
                ++i;
            }
            continue;
        }
        if (c == '\'') {
            const bool multiLine = at(i, "'''");
            const std::size_t open = multiLine ? 3 : 1;
            const std::size_t contentBegin = i + open;
            std::size_t end = contentBegin;
            if (multiLine) {
                const std::size_t closing = text.find("'''", contentBegin);
                end = closing == std::string_view::npos ? text.size() : contentEnd(closing, '\'');
            } else {
                while (end < text.size() && text[end] != '\'' && text[end] != '\n')
                    ++end;
            }
            const std::string_view content = text.substr(contentBegin, end - contentBegin);
            const bool closed =
                multiLine ? end < text.size() : end < text.size() && text[end] == '\'';
            const std::size_t closeLength = closed ? open : 0;
            bool ascii = true;
            for (char ch : content)
                ascii = ascii && detail::isAscii(ch);
            if (ascii) {
                out.append(text.substr(i, end + closeLength - i));
                i = end + closeLength;
                continue;
            }
            // The same text as a basic string: its backslashes and quotes escaped too.
            const std::string quotes = multiLine ? "\"\"\"" : "\"";
            out += quotes;
            for (std::size_t j = contentBegin; j < end; ++j) {
                const char ch = text[j];
                if (ch == '\\' || ch == '"') {
                    out += '\\';
                    out += ch;
                } else if (detail::isAscii(ch)) {
                    out += ch;
                } else if (!copyBeyondAscii(j, true)) {
                    return fail(j, notUtf8);
                }
            }
            if (closed)
                out += quotes;
            i = end + closeLength;
            continue;
        }
        out += c;
        ++i;
    }
    return result;
}

} // namespace routerkeeper::tomlcheck
