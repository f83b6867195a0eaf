// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "SwitchConfig.h"
#include "SwitchTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace routerkeeper::powerswitch;
using switchtest::ScopedEnv;
using switchtest::TempDir;

namespace {

// Checks how the text of a switch file becomes a ParsedConfig, which carries either the devices
// read or one problem with its source, line and message. Tests of the parser hand text and a
// source label to parseSwitchConfig, tests of loading go through loadSwitchConfig with a path, and
// a further one changes the environment to see which path switchConfigPath picks. Accepted input
// is asserted to have no problem, or the expected number of devices, before the devices are
// indexed. Rejected input is mostly held in a table of BadConfig rows that a single parameterised
// test runs through.
TEST(SwitchConfigParse, ReadsEveryFieldOfADevice) {
    const ParsedConfig parsed = parseSwitchConfig(R"(
[[device]]
id = 7
name = "ROUTERN"
model = "plug"
on  = ["/usr/bin/curl", "-fsS", "http://plug.lan/relay/0?turn=on"]
off = ["/usr/bin/curl", "-fsS", "http://plug.lan/relay/0?turn=off"]
timeout = 25
failsafe_on_after = 120
)",
                                                  "test.toml");
    // The streamed text is evaluated only when the assertion fails, that is when a problem is
    // present, so dereferencing it here is fine.
    ASSERT_FALSE(parsed.problem) << parsed.problem->text();
    ASSERT_EQ(parsed.devices.size(), 1u);
    const SwitchDevice& device = parsed.devices[0];
    EXPECT_EQ(device.id, 7);
    EXPECT_EQ(device.name, "ROUTERN");
    EXPECT_EQ(device.model, "plug");
    EXPECT_EQ(device.onCommand, (std::vector<std::string>{"/usr/bin/curl", "-fsS",
                                                          "http://plug.lan/relay/0?turn=on"}));
    EXPECT_EQ(device.offCommand, (std::vector<std::string>{"/usr/bin/curl", "-fsS",
                                                           "http://plug.lan/relay/0?turn=off"}));
    EXPECT_EQ(device.timeoutSeconds, 25);
    EXPECT_EQ(device.failsafeOnAfterSeconds, 120);
}

TEST(SwitchConfigParse, OptionalFieldsTakeTheirDefaults) {
    // Id 0 is the lowest id allowed and a real one, so it cannot double as a mark for a missing
    // id.
    const ParsedConfig parsed = parseSwitchConfig("[[device]]\nid = 0\nname = \"a\"\n", "t");
    ASSERT_FALSE(parsed.problem);
    ASSERT_EQ(parsed.devices.size(), 1u);
    EXPECT_EQ(parsed.devices[0].id, 0);
    EXPECT_EQ(parsed.devices[0].model, "");
    EXPECT_TRUE(parsed.devices[0].onCommand.empty());
    EXPECT_TRUE(parsed.devices[0].offCommand.empty());
    EXPECT_EQ(parsed.devices[0].timeoutSeconds, defaultTimeoutSeconds);
    // A file cannot write 0 for this key, as the "failsafe zero" case below shows, so 0 in the
    // device can only mean that the key was left out.
    EXPECT_EQ(parsed.devices[0].failsafeOnAfterSeconds, 0);
}

TEST(SwitchConfigParse, KeepsTheFileOrderAndTheNamesAsWritten) {
    // The ids 30, 2, 11 are neither rising nor falling, so sorting in either direction would show.
    // Inside the raw string \t is still a backslash and a t; the TOML parser turns it into the tab
    // expected below. The space in front of the name must survive as well.
    const ParsedConfig parsed = parseSwitchConfig(R"(
[[device]]
id = 30
name = " routern\t"
[[device]]
id = 2
name = "Lamp"
[[device]]
id = 11
name = ""
)",
                                                  "t");
    ASSERT_FALSE(parsed.problem);
    ASSERT_EQ(parsed.devices.size(), 3u);
    EXPECT_EQ(parsed.devices[0].id, 30);
    EXPECT_EQ(parsed.devices[0].name, " routern\t");
    EXPECT_EQ(parsed.devices[1].id, 2);
    EXPECT_EQ(parsed.devices[2].id, 11);
    EXPECT_EQ(parsed.devices[2].name, "");
}

TEST(SwitchConfigParse, AcceptsNonAsciiTextInStringsAndComments) {
    // The literals are split after \xbc because a hex escape in C++ swallows every hex digit that
    // follows, and the c of "che" is one.
    const ParsedConfig parsed = parseSwitchConfig("# K\xc3\xbc"
                                                  "che\n"
                                                  "[[device]]\nid = 1 # \xe2\x82\xac\n"
                                                  "name = \"K\xc3\xbc"
                                                  "che\"\n"
                                                  "model = '\xef\xb3\xbf'\n"
                                                  "on = [\"\"\"/bin/\xc3\xa9\"\"\"\"]\n"
                                                  "off = ['''/bin/x''\xc3\xa9''']\n",
                                                  "t");
    ASSERT_FALSE(parsed.problem) << parsed.problem->text();
    ASSERT_EQ(parsed.devices.size(), 1u);
    EXPECT_EQ(parsed.devices[0].name, "K\xc3\xbc"
                                      "che");
    EXPECT_EQ(parsed.devices[0].model, "\xef\xb3\xbf");
    // The file has four quotes in a row here: the first belongs to the value and the last three
    // close the string. In the off command two single quotes stand inside a ''' string without
    // ending it, since only three do.
    EXPECT_EQ(parsed.devices[0].onCommand[0], "/bin/\xc3\xa9\"");
    EXPECT_EQ(parsed.devices[0].offCommand[0], "/bin/x''\xc3\xa9");
}

// toml++ is given ASCII alone; what it reads back must be the text as written.
TEST(SwitchConfigParse, ReadsNonAsciiTextExactlyAsWrittenInEveryKindOfString) {
    struct Case {
        const char* model; // as it stands in the file
        const char* value; // as the device must hold it
    };
    for (const Case& c : {
             Case{"\"\xc2\xa1\xd0\x8b\xf0\x9f\x94\x8c\"", "\xc2\xa1\xd0\x8b\xf0\x9f\x94\x8c"},
             Case{"'a\\b \"q\" \xc3\xa9'", "a\\b \"q\" \xc3\xa9"},
             Case{"\"\"\"a\\\n  \xc2\xa1\"\"\"", "a\xc2\xa1"},
             Case{"'''\nx\\\n\xe3\x80\x80'''", "x\\\n\xe3\x80\x80"},
             Case{"\"\\u00e9\xc3\xa9\"", "\xc3\xa9\xc3\xa9"},
         }) {
        const std::string text =
            std::string("[[device]]\nid = 1\nname = \"ROUTERN\"\nmodel = ") + c.model + "\n";
        const ParsedConfig parsed = parseSwitchConfig(text, "t");
        ASSERT_FALSE(parsed.problem) << c.model << ": " << parsed.problem->text();
        ASSERT_EQ(parsed.devices.size(), 1u) << c.model;
        EXPECT_EQ(parsed.devices[0].model, c.value) << c.model;
    }
}

TEST(SwitchConfigParse, EmptyOrCommentOnlyTextHasNoDevicesAndNoProblem) {
    // A file without devices is valid, which is why the garbage test further down has to make sure
    // that its text is never blank or just a comment.
    for (const char* text : {"", "\n\n", "# nothing yet\n", "   \n# a\n\t\n"}) {
        const ParsedConfig parsed = parseSwitchConfig(text, "t");
        EXPECT_FALSE(parsed.problem) << text;
        EXPECT_TRUE(parsed.devices.empty()) << text;
    }
}

// One rejected text. The line counts from 1 and must match exactly, while messagePart need only
// occur somewhere in the message, so rewording around it does not break the case.
struct BadConfig {
    const char* label;
    const char* text;
    int line;
    const char* messagePart;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside
// BadConfig. Without it a failing case would print the struct as raw bytes instead of its label.
void PrintTo(const BadConfig& bad, std::ostream* out) {
    *out << bad.label;
}

class SwitchConfigRejects : public testing::TestWithParam<BadConfig> {};

// Runs once for each row of the table below. Besides the problem itself it checks that no device
// is handed out, so a caller cannot act on half a configuration.
TEST_P(SwitchConfigRejects, WithNoDevicesAndTheLineAndProblemNamed) {
    const BadConfig& bad = GetParam();
    const ParsedConfig parsed = parseSwitchConfig(bad.text, "/etc/switches.toml");
    ASSERT_TRUE(parsed.problem) << "accepted:\n" << bad.text;
    EXPECT_TRUE(parsed.devices.empty());
    EXPECT_EQ(parsed.problem->source, "/etc/switches.toml");
    EXPECT_EQ(parsed.problem->line, bad.line) << parsed.problem->text();
    EXPECT_NE(parsed.problem->message.find(bad.messagePart), std::string::npos)
        << parsed.problem->text();
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix such as "/etc/switches.toml:4". The exact line number has been compared above.
    EXPECT_EQ(parsed.problem->text().rfind("/etc/switches.toml:" + std::to_string(bad.line), 0), 0u)
        << parsed.problem->text();
}

// A valid device comes first in most cases, so the problem must also throw away what was
// already read.
#define FIRST "[[device]]\nid = 1\nname = \"ok\"\n"

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchConfigRejects,
    testing::Values(
        BadConfig{"missing id", FIRST "[[device]]\nname = \"x\"\n", 4, "no 'id'"},
        BadConfig{"missing name", FIRST "[[device]]\nid = 2\n", 4, "no 'name'"},
        BadConfig{"id as text", FIRST "[[device]]\nid = \"2\"\nname = \"x\"\n", 5,
                  "'id' must be an integer"},
        BadConfig{"id as float", "[[device]]\nid = 2.0\nname = \"x\"\n", 2,
                  "'id' must be an integer"},
        BadConfig{"id as bool", "[[device]]\nid = true\nname = \"x\"\n", 2,
                  "'id' must be an integer"},
        BadConfig{"negative id", FIRST "[[device]]\nid = -1\nname = \"x\"\n", 5,
                  "'id' must be from 0"},
        BadConfig{"id beyond int", "[[device]]\nid = 2147483648\nname = \"x\"\n", 2,
                  "'id' must be from 0"},
        BadConfig{"duplicate id", FIRST "\n[[device]]\nid = 1\nname = \"x\"\n", 6,
                  "duplicate id 1"},
        BadConfig{"name as integer", "[[device]]\nid = 1\nname = 5\n", 3,
                  "'name' must be a string"},
        BadConfig{"name with zero", "[[device]]\nid = 1\nname = \"a\\u0000b\"\n", 3,
                  "zero character"},
        BadConfig{"model as array", FIRST "model = [\"a\"]\n", 4, "'model' must be a string"},
        BadConfig{"on as text", FIRST "on = \"/bin/true\"\n", 4, "'on' must be an array"},
        BadConfig{"off empty", FIRST "off = []\n", 4, "'off' is empty"},
        BadConfig{"on with integer", FIRST "on = [\"/bin/echo\", 3]\n", 4,
                  "every element of 'on' must be a string"},
        BadConfig{"on relative", FIRST "on = [\"curl\", \"-fsS\"]\n", 4, "absolute path"},
        BadConfig{"off empty program", FIRST "off = [\"\"]\n", 4, "absolute path"},
        BadConfig{"timeout zero", FIRST "timeout = 0\n", 4, "'timeout' must be from 1"},
        BadConfig{"timeout too long", FIRST "timeout = 3601\n", 4, "'timeout' must be from 1"},
        BadConfig{"timeout as text", FIRST "timeout = \"10\"\n", 4, "'timeout' must be an integer"},
        BadConfig{"failsafe zero", FIRST "failsafe_on_after = 0\n", 4,
                  "'failsafe_on_after' must be from 1"},
        BadConfig{"failsafe as float", FIRST "failsafe_on_after = 1.5\n", 4,
                  "'failsafe_on_after' must be an integer"},
        BadConfig{"misspelt key", FIRST "failsafe_on_afer = 60\n", 4,
                  "unknown key 'failsafe_on_afer'"},
        BadConfig{"unknown top-level key", "devices = 1\n", 1, "unknown key 'devices'"},
        BadConfig{"device as table", "[device]\nid = 1\nname = \"x\"\n", 1,
                  "must be written as [[device]]"},
        BadConfig{"device as integer array", "device = [1, 2]\n", 1,
                  "every 'device' must be a table"},
        BadConfig{"non-ASCII bare key", FIRST "k\xc3\xa9y = 1\n", 4, "beyond ASCII"},
        BadConfig{"non-ASCII after a value", FIRST "model = \"m\" \xef\xb3\xbf\n", 4,
                  "beyond ASCII"},
        BadConfig{"escape of a non-ASCII character", FIRST "model = \"a\\\xc3\xa9\"\n", 4,
                  "escape of a character beyond ASCII"},
        BadConfig{"broken UTF-8 in a string", FIRST "model = \"a\xc3(\"\n", 4, "not UTF-8"},
        BadConfig{"broken UTF-8 in a comment", FIRST "# \xed\xa0\x80\n", 4, "not UTF-8"},
        BadConfig{"bad TOML", FIRST "name = \"twice\"\n", 4, ""},
        BadConfig{"unterminated string", FIRST "model = \"plug\n", 4, ""}),
    [](const testing::TestParamInfo<BadConfig>& param) {
        std::string name;
        // Test names may hold only letters, digits and underscores, so "id as text" becomes
        // id_as_text. Labels must therefore still differ after this replacement, because
        // GoogleTest refuses duplicate names. The cast matters since isalnum is undefined for
        // negative values.
        for (const char* c = param.param.label; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(SwitchConfigParse, RejectsBinaryGarbageWithoutCrashing) {
    std::string garbage;
    // The fixed seed makes each run test the same 200 texts, so a failure can be repeated from its
    // round number. The state runs on from round to round instead of starting again.
    unsigned state = 12345;
    for (int round = 0; round < 200; ++round) {
        garbage.clear();
        // Lengths grow from 64 bytes in round 0 to 64 + 199 * 7 = 1457 in the last.
        for (int i = 0; i < 64 + round * 7; ++i) {
            state = state * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the low bits of such a generator repeat after short
            // periods. The unsigned multiplication above wraps, which is well defined.
            garbage.push_back(static_cast<char>(state >> 16));
        }
        garbage[0] = '\x01'; // never accidentally a comment or blank-only text
        const ParsedConfig parsed = parseSwitchConfig(garbage, "garbage");
        EXPECT_TRUE(parsed.problem) << "round " << round;
        EXPECT_TRUE(parsed.devices.empty());
    }
}

TEST(SwitchConfigParse, ReadsAHugeFileOfManyDevices) {
    std::string text;
    constexpr int count = 20000;
    for (int id = 0; id < count; ++id)
        text += "[[device]]\nid = " + std::to_string(id) + "\nname = \"device " +
                std::to_string(id) + "\"\noff = [\"/bin/true\", \"" + std::to_string(id) + "\"]\n";
    // Guards the test itself: beyond the limit the parser would refuse the text for its size. An
    // entry takes at most 73 bytes, with a five-digit id, so 20000 of them stay below 1.46 million
    // bytes. Check this again when raising the count or adding keys.
    ASSERT_LT(text.size(), maxConfigBytes);
    const ParsedConfig parsed = parseSwitchConfig(text, "huge");
    ASSERT_FALSE(parsed.problem) << parsed.problem->text();
    ASSERT_EQ(parsed.devices.size(), static_cast<std::size_t>(count));
    // The last device is the one that would be missing or damaged if reading stopped early; both
    // its id and its last argument must be 19999.
    EXPECT_EQ(parsed.devices.back().id, count - 1);
    EXPECT_EQ(parsed.devices.back().offCommand.back(), std::to_string(count - 1));
}

TEST(SwitchConfigParse, RefusesTextsBeyondTheSizeLimit) {
    // One long comment line ended by a line feed, which would be valid and hold no devices if it
    // were shorter. Its length, one byte over the limit, is thus the only reason to refuse it.
    std::string text(maxConfigBytes + 1, '#');
    text[maxConfigBytes] = '\n';
    const ParsedConfig parsed = parseSwitchConfig(text, "big");
    ASSERT_TRUE(parsed.problem);
    EXPECT_NE(parsed.problem->message.find("larger than"), std::string::npos);
}

// The point is that the call returns: recursion without a bound over 100000 brackets could exhaust
// the stack. The message is left open, as x is also an unknown key and either complaint will do.
TEST(SwitchConfigParse, SurvivesDeeplyNestedArrays) {
    const std::string text = "x = " + std::string(100000, '[') + std::string(100000, ']');
    const ParsedConfig parsed = parseSwitchConfig(text, "deep");
    EXPECT_TRUE(parsed.problem);
}

// Having no switch file is a normal state, unlike having one that cannot be used, which the next
// test covers.
TEST(SwitchConfigLoad, MissingFileMeansNoDevicesAndNoProblem) {
    TempDir dir;
    const ParsedConfig parsed = loadSwitchConfig(dir.file("absent.toml"));
    EXPECT_FALSE(parsed.problem);
    EXPECT_TRUE(parsed.devices.empty());
}

TEST(SwitchConfigLoad, ADirectoryIsAProblemNamingIt) {
    TempDir dir;
    const ParsedConfig parsed = loadSwitchConfig(dir.path());
    // If this passed as a missing file, a wrong path would look just like a setup without devices.
    ASSERT_TRUE(parsed.problem);
    EXPECT_EQ(parsed.problem->source, dir.path());
}

TEST(SwitchConfigLoad, ReadsDevicesFromAFileAndNamesItInProblems) {
    TempDir dir;
    switchtest::writeFile(dir.file("good.toml"), "[[device]]\nid = 4\nname = \"ROUTERN\"\n");
    const ParsedConfig good = loadSwitchConfig(dir.file("good.toml"));
    ASSERT_EQ(good.devices.size(), 1u);
    EXPECT_EQ(good.devices[0].id, 4);

    switchtest::writeFile(dir.file("bad.toml"), "\n\n[[device]]\nid = -4\nname = \"x\"\n");
    const ParsedConfig bad = loadSwitchConfig(dir.file("bad.toml"));
    ASSERT_TRUE(bad.problem);
    EXPECT_EQ(bad.problem->text().rfind(dir.file("bad.toml") + ":4:", 0), 0u)
        << bad.problem->text();
}

TEST(SwitchConfigPath, FollowsTheVariableThenTheUserFileThenTheSystemFile) {
    TempDir dir;
    // HOME points into the temporary directory from the start, so a configuration of the user
    // running the tests cannot affect the outcome.
    ScopedEnv home("HOME", dir.file("home"));
    {
        ScopedEnv given("ROUTERKEEPER_SWITCHES", dir.file("given.toml"));
        EXPECT_EQ(switchConfigPath(), dir.file("given.toml")); // even when it does not exist
    }
    ScopedEnv notGiven("ROUTERKEEPER_SWITCHES", std::nullopt);
    {
        ScopedEnv configHome("XDG_CONFIG_HOME", dir.file("xdg"));
        // No user file exists yet, so the system path is given, although this test never creates
        // that file.
        EXPECT_EQ(switchConfigPath(), "/etc/routerkeeper/switches.toml");
        std::filesystem::create_directories(dir.file("xdg/routerkeeper"));
        switchtest::writeFile(dir.file("xdg/routerkeeper/switches.toml"), "");
        // The same call now answers differently within one process, so the path must be looked up
        // each time and not remembered.
        EXPECT_EQ(switchConfigPath(), dir.file("xdg/routerkeeper/switches.toml"));
    }
    {
        // A relative XDG_CONFIG_HOME is ignored and .config under HOME takes its place. That file
        // is created only after the first check, so both the fallback to the system path and the
        // user file are seen.
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
        EXPECT_EQ(switchConfigPath(), "/etc/routerkeeper/switches.toml");
        std::filesystem::create_directories(dir.file("home/.config/routerkeeper"));
        switchtest::writeFile(dir.file("home/.config/routerkeeper/switches.toml"), "");
        EXPECT_EQ(switchConfigPath(), dir.file("home/.config/routerkeeper/switches.toml"));
    }
}

TEST(SwitchConfigExample, TheShippedExampleDefinesOnlyROUTERNWithoutCommands) {
    // Reads the example as it stands, so its commented lines do not count; the next test covers
    // those.
    const ParsedConfig parsed = loadSwitchConfig(ROUTERKEEPER_SWITCH_EXAMPLE);
    ASSERT_FALSE(parsed.problem) << parsed.problem->text();
    ASSERT_EQ(parsed.devices.size(), 1u);
    EXPECT_EQ(parsed.devices[0].name, "ROUTERN");
    EXPECT_TRUE(parsed.devices[0].onCommand.empty());
    EXPECT_TRUE(parsed.devices[0].offCommand.empty());
}

// The commented examples are what users copy; uncommented (in place of the plain ROUTERN), they
// must be a valid configuration.
TEST(SwitchConfigExample, TheCommentedExamplesAreValidWhenUncommented) {
    std::istringstream example(switchtest::readFile(ROUTERKEEPER_SWITCH_EXAMPLE));
    std::string uncommented;
    // Stays false up to the first commented [[device]] line, which drops everything before it, the
    // active device included.
    bool pastThePlainDevice = false;
    for (std::string line; std::getline(example, line);) {
        if (line.rfind("# [[device]]", 0) == 0)
            pastThePlainDevice = true;
        // Tells commented TOML from prose: "# timeout = 25" matches and loses its first two
        // characters, while "# Set the timeout" is dropped. The example must therefore keep each
        // value on one line, since continuation lines would be lost, and a line of prose shaped
        // like "word = text" would be taken for a key.
        static const std::regex tomlLine(R"(# (\[\[device\]\]|[a-z_]+ *= .*))");
        if (pastThePlainDevice && std::regex_match(line, tomlLine))
            uncommented += line.substr(2) + "\n";
    }
    const ParsedConfig parsed = parseSwitchConfig(uncommented, "uncommented example");
    ASSERT_FALSE(parsed.problem) << parsed.problem->text() << "\n" << uncommented;
    // Has to change along with the number of commented devices in the example.
    ASSERT_EQ(parsed.devices.size(), 3u) << uncommented;
    EXPECT_EQ(parsed.devices[0].name, "ROUTERN");
    EXPECT_EQ(parsed.devices[0].failsafeOnAfterSeconds, 120);
    for (const SwitchDevice& device : parsed.devices) {
        EXPECT_FALSE(device.onCommand.empty()) << device.name;
        EXPECT_FALSE(device.offCommand.empty()) << device.name;
    }
}

} // namespace

namespace {

// Inputs the fuzzer found that drove toml++ into undefined behaviour; with the sanitizers on
// (ROUTERKEEPER_SANITIZE) this test would flag a regression.
TEST(SwitchConfigParse, RejectsInputsThatOnceReachedUndefinedBehaviourInToml) {
    for (const char* name : {"non-ascii-in-whitespace.toml", "past-an-error.toml"}) {
        const std::string text =
            switchtest::readFile(std::string(ROUTERKEEPER_SWITCH_FUZZ_CORPUS) + "/" + name);
        // readFile gives no text for a file it cannot open, and that would parse without a
        // problem; stopping here names the missing corpus file instead.
        ASSERT_FALSE(text.empty()) << name;
        const ParsedConfig parsed = parseSwitchConfig(text, name);
        EXPECT_TRUE(parsed.problem) << name;
        EXPECT_TRUE(parsed.devices.empty()) << name;
    }
    // The plus sign starts a number and a character beyond ASCII follows at once. This input is
    // written out here, so it does not depend on the corpus files.
    const ParsedConfig afterError = parseSwitchConfig("name = +\xc3\xa9\n", "t");
    EXPECT_TRUE(afterError.problem);
}

} // namespace
