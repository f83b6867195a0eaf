// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Every refusal and every failed command reaches the report with the device, how the command
// ended and why; a command that worked reports nothing.
#include "Switching.h"
#include "StateStore.h"
#include "SwitchTestSupport.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

using namespace routerkeeper::powerswitch;
using switchtest::TempDir;

namespace {

// The fields stand in the order a row of the table reads, not in the order that packs tightest.
struct ReportCase { // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* label;
    int method;
    std::vector<std::string> command;
    // With 0 the command runs without the fail-safe helper, so the missing helper set up below
    // matters only to the row that gives 60.
    int failsafeSeconds;
    bool unusableState;
    int expected;
    std::vector<std::string> parts; // each must stand in the one report line; none: no line
};

TEST(SwitchingReports, NameTheDeviceTheOutcomeAndTheReason) {
    const ReportCase cases[] = {
        {"success", PS_METHOD_TURNOFF, {"/bin/true"}, 0, false, PS_SUCCESS, {}},
        {"exit status",
         PS_METHOD_TURNOFF,
         {"/bin/sh", "-c", "exit 3"},
         0,
         false,
         PS_ERROR_COMMAND_FAILED,
         {"device 7 \"Plug\\n\"", "off failed, exit status 3", "non-zero exit status"}},
        {"signal",
         PS_METHOD_TURNON,
         {"/bin/sh", "-c", "kill -TERM $$"},
         0,
         false,
         PS_ERROR_COMMAND_SIGNALED,
         {"on failed, ended by signal 15", "ended by a signal"}},
        {"not started",
         PS_METHOD_TURNON,
         {"/nonexistent/switcher"},
         0,
         false,
         PS_ERROR_SPAWN_FAILED,
         {"on failed, not started: No such file or directory", "could not be started"}},
        {"time limit",
         PS_METHOD_TURNOFF,
         {"/bin/sleep", "30"},
         0,
         false,
         PS_ERROR_TIMEOUT,
         {"off failed, ended by signal 9 (stopped after 1 s)", "time limit"}},
        {"guard not saved",
         PS_METHOD_TURNOFF,
         {"/bin/true"},
         0,
         true,
         PS_ERROR_GUARD_NOT_SAVED,
         {"off refused, command not run", "not switched off", "cannot be created"}},
        {"state not saved after an on",
         PS_METHOD_TURNON,
         {"/bin/true"},
         0,
         true,
         PS_ERROR_STATE_NOT_SAVED,
         {"on sent, exit status 0, but", "could not be saved"}},
        {"fail-safe missing",
         PS_METHOD_TURNOFF,
         {"/bin/true"},
         60,
         false,
         PS_ERROR_FAILSAFE,
         {"off refused, command not run", "fail-safe could not be started", "no-such-helper"}},
    };
    for (const ReportCase& c : cases) {
        TempDir dir;
        // The path names a file that is never created, so starting the helper fails, and the last
        // row finds that name in its report.
        switchtest::ScopedEnv helper("ROUTERKEEPER_FAILSAFE", dir.file("no-such-helper"));
        // The store's folder lies below "state", so a plain file there stops it from being
        // created, even for root. An off is then refused before its command runs, while an on is
        // sent and reported afterwards.
        if (c.unusableState)
            switchtest::writeFile(dir.file("state"), "a file where a folder should be");
        const StateStore store(dir.file("state/routerkeeper"));
        SwitchDevice device;
        device.id = 7;
        // The line break must come out as a backslash and an n, as the "exit status" row expects.
        device.name = "Plug\n";
        // Both directions share one command, so the "on" or "off" in a report can come only from
        // the method.
        device.onCommand = device.offCommand = c.command;
        // Short enough to cut off the 30 second sleep; the other commands end at once.
        device.timeoutSeconds = 1;
        device.failsafeOnAfterSeconds = c.failsafeSeconds;
        std::vector<std::string> lines;
        const int result = sendCommand(
            device, c.method, store, [&lines](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(result, c.expected) << c.label;
        if (c.parts.empty()) {
            // The message is built only when the check fails, so front() is never called on an
            // empty vector.
            EXPECT_TRUE(lines.empty()) << c.label << ": " << lines.front();
            continue;
        }
        // Ends the whole test on a mismatch, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << c.label;
        for (const std::string& part : c.parts)
            EXPECT_NE(lines[0].find(part), std::string::npos) << c.label << ": " << lines[0];
    }
}

TEST(SwitchingReports, QuoteNamesWithTheirControlCharactersEscaped) {
    EXPECT_EQ(quotedName("ROUTERN"), "\"ROUTERN\"");
    EXPECT_EQ(quotedName("a\"b\\c\n\x1b\x7f"), "\"a\\x22b\\x5cc\\n\\e\\x7f\"");
    // The typed backslash becomes \x5c, so a name holding "\e" as text differs from a real escape
    // character. The bytes c2 85 are the UTF-8 form of the control U+0085.
    EXPECT_EQ(quotedName("a\\e\xc2\x85"), "\"a\\x5ce\\u0085\"");
    // The bytes c3 a6 encode a printable letter and pass unchanged.
    EXPECT_EQ(quotedName("Stue \xc3\xa6"), "\"Stue \xc3\xa6\"");
}

} // namespace
