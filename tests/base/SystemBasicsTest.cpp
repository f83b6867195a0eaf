// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "MonotonicClock.h"
#include "UserDirectories.h"

#include "ScratchSpace.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using routerkeeper::base::userDirectory;

// Checks how a user's directories are chosen from environment variables, and that the nanosecond
// and millisecond readings come from one monotonic clock. The expected home comes from the
// password database by real user id, so it does not depend on the HOME value a case sets.
// ScopedEnv objects hold the variables for one case or block, and the lookup under test runs while
// they are alive.
std::string accountHome() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(UserDirectories, TheXdgRulesWithTheirFallbacks) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> home;
        std::string expected;
    };
    // An empty string and nullopt are separate rows on purpose: one leaves the variable set but
    // empty, the other removes it, and both must reach the fallback.
    const std::vector<Case> cases = {
        {"an absolute variable", "/srv/state", "/home/someone", "/srv/state"},
        {"a relative variable is ignored", "state", "/home/someone", "/home/someone/.local/state"},
        {"an empty variable is no variable", "", "/home/someone", "/home/someone/.local/state"},
        {"no variable", std::nullopt, "/home/someone", "/home/someone/.local/state"},
        {"no HOME: the account's home", std::nullopt, std::nullopt,
         accountHome() + "/.local/state"},
        {"an empty HOME: the account's home", std::nullopt, "", accountHome() + "/.local/state"},
    };
    // With no home in the password database, the last two rows would expect just "/.local/state"
    // and say nothing about the fallback.
    ASSERT_FALSE(accountHome().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ScopedEnv variable("XDG_STATE_HOME", c.variable);
        const testsupport::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(userDirectory("XDG_STATE_HOME", ".local/state"), c.expected);
    }
}

TEST(UserDirectories, AbsolutePathsOnly) {
    {
        // The inner block ends this setting before the same variable is set again below, so the
        // two scopes never overlap.
        const testsupport::ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
        EXPECT_EQ(routerkeeper::base::absolutePathFrom("XDG_RUNTIME_DIR"), std::nullopt);
    }
    const testsupport::ScopedEnv absolute("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(routerkeeper::base::absolutePathFrom("XDG_RUNTIME_DIR"), "/run/user/1000");
}

// Both readings are of one clock: a millisecond reading lies between two nanosecond readings
// taken around it, and a pause shows in full.
TEST(MonotonicClock, MillisecondsAndNanosecondsAreOneClock) {
    const std::int64_t before = routerkeeper::base::monotonicNanoseconds();
    const std::int64_t milliseconds = routerkeeper::base::monotonicMilliseconds();
    const std::int64_t after = routerkeeper::base::monotonicNanoseconds();
    // Dividing cuts the nanoseconds down to whole milliseconds: 5'999'999 becomes 5, so a reading
    // of 5 or 6 taken just after it passes.
    EXPECT_LE(before / 1'000'000, milliseconds);
    EXPECT_LE(milliseconds, after / 1'000'000);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Cutting to whole milliseconds cannot lose one here: a start at 10.9 ms reads 10 and an end
    // at 40.9 ms reads 40, still 30 apart.
    EXPECT_GE(routerkeeper::base::monotonicMilliseconds() - milliseconds, 30);
    const auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // std::chrono::steady_clock reads the same CLOCK_MONOTONIC on Linux.
    EXPECT_NEAR(static_cast<double>(routerkeeper::base::monotonicNanoseconds()),
                static_cast<double>(steady), 1e9);
}

} // namespace
