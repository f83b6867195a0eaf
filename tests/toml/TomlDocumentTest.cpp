// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The one reading of TOML that the switch file and the settings file share: where a document is
// refused, the place named is in the text as written; what is read keeps its text exactly.

#include "TomlDocument.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using routerkeeper::tomlread::readTomlDocument;
using routerkeeper::tomlread::TomlReading;

namespace {

struct RefusalCase {
    const char* name;
    std::string text;
    int line;
    // Where toml++ itself refuses the text, the column is its own choice and is not checked.
    std::optional<int> column;
    std::string messageStart;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NamesTheLineAndColumnOfTheTextAsWritten) {
    const RefusalCase& c = GetParam();
    const TomlReading reading = readTomlDocument(c.text, "file.toml");
    ASSERT_TRUE(reading.problem.has_value());
    EXPECT_EQ(reading.problem->line, c.line);
    if (c.column) {
        EXPECT_EQ(reading.problem->column, *c.column);
    }
    EXPECT_FALSE(reading.problem->message.empty());
    EXPECT_EQ(reading.problem->message.rfind(c.messageStart, 0), 0U) << reading.problem->message;
    EXPECT_TRUE(reading.table.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Refusal,
    ::testing::Values(
        // The escapes before it make the ASCII form longer: the column is still the file's.
        RefusalCase{"BeyondAsciiOutsideAString", "x = 1\na = \"\xc3\xa9\xc3\xa9\" \xc3\xa9\n", 2,
                    12, "a character beyond ASCII outside a string or comment"},
        RefusalCase{"NotUtf8InAComment", "a = 1\n# \xff\n", 2, 3,
                    "a byte sequence that is not UTF-8"},
        RefusalCase{"EscapeOfACharacterBeyondAscii", "a = \"\\\xc3\xa9\"\n", 1, 7,
                    "an escape of a character beyond ASCII"},
        RefusalCase{"MalformedForToml", "a = 1\nb = \n", 2, std::nullopt, ""},
        RefusalCase{"DuplicateKey", "a = 1\na = 2\n", 2, std::nullopt, ""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(TomlDocument, ReadsNonAsciiTextExactlyAsWrittenInEveryKindOfString) {
    const TomlReading reading = readTomlDocument("# K\xc3\xbc"
                                                 "che\n"
                                                 "basic = \"K\xc3\xbc\"\n"
                                                 "literal = 'C:\\K\xc3\xbc'\n"
                                                 "wide = \"\xf0\x9f\x94\x8c\"\n",
                                                 "file.toml");
    ASSERT_FALSE(reading.problem.has_value()) << reading.problem->message;
    EXPECT_EQ(reading.table["basic"].value<std::string>(), std::optional<std::string>("K\xc3\xbc"));
    EXPECT_EQ(reading.table["literal"].value<std::string>(),
              std::optional<std::string>("C:\\K\xc3\xbc"));
    EXPECT_EQ(reading.table["wide"].value<std::string>(),
              std::optional<std::string>("\xf0\x9f\x94\x8c"));
    EXPECT_EQ(*reading.table["basic"].node()->source().path, "file.toml");
}

} // namespace
