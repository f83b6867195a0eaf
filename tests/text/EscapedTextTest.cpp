// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The one escaping of outside text: what is escaped and how, what stays, and that its result is
// safe for a terminal and the journal whatever bytes come in.
#include "EscapedText.h"

#include <gtest/gtest.h>

#include <string>

using routerkeeper::text::EscapedText;

namespace {

struct EscapeCase {
    const char* label;
    std::string raw;
    std::string escaped;
};

const EscapeCase escapeCases[] = {
    {"plain ASCII stays", "Router turned Off", "Router turned Off"},
    {"backslash and quotes stay", R"(C:\new "x" \e)", R"(C:\new "x" \e)"},
    {"UTF-8 text stays",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC \xF0\x9F\x94\x8C",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC \xF0\x9F\x94\x8C"},
    {"no-break space is no control",
     "a\xC2\xA0"
     "b",
     "a\xC2\xA0"
     "b"},
    {"tab, line feed, carriage return", "a\tb\nc\rd", R"(a\tb\nc\rd)"},
    {"escape sequence", "\x1b[31mred\x1b]0;title\x07", R"(\e[31mred\e]0;title\x07)"},
    {"other C0 and DEL", std::string("a\0b\x01\x08\x0b\x0c\x1f\x7f", 9),
     R"(a\x00b\x01\x08\x0b\x0c\x1f\x7f)"},
    {"C1 written in UTF-8",
     "a\xC2\x80"
     "b\xC2\x85"
     "c\xC2\x9B"
     "d\xC2\x9F",
     R"(a\u0080b\u0085c\u009bd\u009f)"},
    {"a raw C1 byte",
     "a\x9B"
     "31m",
     R"(a\x9b31m)"},
    {"a Latin-1 byte", "caf\xE9", R"(caf\xe9)"},
    {"a sequence cut off at the end", "a\xE2\x82", R"(a\xe2\x82)"},
    {"a sequence cut off by ASCII", "a\xE2\x82z", R"(a\xe2\x82z)"},
    {"overlong form of NUL", "a\xC0\x80", R"(a\xc0\x80)"},
    {"overlong three-byte form", "\xE0\x80\xAF", R"(\xe0\x80\xaf)"},
    {"UTF-16 surrogate", "\xED\xA0\x80", R"(\xed\xa0\x80)"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
    {"largest scalar stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
};

TEST(EscapedText, EscapesControlsAndBrokenBytesAndKeepsEverythingElse) {
    for (const EscapeCase& c : escapeCases)
        EXPECT_EQ(EscapedText(c.raw), c.escaped) << c.label;
}

// Whether the text is well-formed UTF-8 without a C0 or C1 control or DEL: decoded here
// independently of the code under test, one scalar at a time.
bool SafeForTerminalAndJournal(const std::string& text, std::string& why) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t scalar = lead;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            scalar = lead & 0x1fU;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            scalar = lead & 0x0fU;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            scalar = lead & 0x07U;
        } else if (lead >= 0x80) {
            why = "stray byte at " + std::to_string(i);
            return false;
        }
        if (i + length > text.size()) {
            why = "cut-off sequence at " + std::to_string(i);
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0U) != 0x80) {
                why = "bad continuation at " + std::to_string(i + k);
                return false;
            }
            scalar = (scalar << 6U) | (next & 0x3fU);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < smallest[length] || scalar > 0x10ffff ||
            (scalar >= 0xd800 && scalar <= 0xdfff)) {
            why = "not a scalar value at " + std::to_string(i);
            return false;
        }
        if (scalar < 0x20 || (scalar >= 0x7f && scalar <= 0x9f)) {
            why = "control character at " + std::to_string(i);
            return false;
        }
        i += length;
    }
    return true;
}

// Every byte alone and every pair of bytes (all 65,536 of them), with text around them: the
// result is always safe, and escaping it again changes nothing, so a text escaped on its way
// into a message and again where the message is written out reads escaped once.
TEST(EscapedText, AnyBytesComeOutSafeAndEscapingTwiceIsEscapingOnce) {
    for (int first = 0; first < 256; ++first) {
        for (int second = -1; second < 256; ++second) {
            std::string raw = "x";
            raw += static_cast<char>(first);
            if (second >= 0)
                raw += static_cast<char>(second);
            raw += "y";
            const std::string escaped = EscapedText(raw);
            std::string why;
            ASSERT_TRUE(SafeForTerminalAndJournal(escaped, why))
                << why << " in the escape of bytes " << first << ", " << second << ": " << escaped;
            ASSERT_EQ(EscapedText(escaped), escaped) << first << ", " << second;
        }
    }
    for (const EscapeCase& c : escapeCases)
        EXPECT_EQ(EscapedText(EscapedText(c.raw)), c.escaped) << c.label;
}

} // namespace
