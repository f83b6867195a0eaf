// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Tests that resolve names or send packets must not run where the machine's real network is
// reachable: they check first and skip otherwise.

#include <string>

namespace routerkeeper::net::testing {

// True when no interface but loopback exists in this process's network namespace.
bool InPrivateNetwork();
bool RunningAsRoot();

} // namespace routerkeeper::net::testing

#define REQUIRE_PRIVATE_NETWORK()                                                                  \
    do {                                                                                           \
        if (!::routerkeeper::net::testing::InPrivateNetwork()) {                                   \
            GTEST_SKIP()                                                                           \
                << "needs a private network namespace (run under scripts/in-private-net)";         \
        }                                                                                          \
    } while (false)
