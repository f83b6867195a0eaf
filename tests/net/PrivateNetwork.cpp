// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "PrivateNetwork.h"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

namespace routerkeeper::net::testing {

// Reads the process's network interfaces and its effective user id so that tests can decide
// whether to run; a failed interface query counts as not private, and guarded tests then skip
// rather than send.
bool InPrivateNetwork() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return false;
    }
    bool onlyLoopback = true;
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_LOOPBACK)) {
            onlyLoopback = false;
        }
    }
    freeifaddrs(interfaces);
    return onlyLoopback;
}

bool RunningAsRoot() {
    return geteuid() == 0;
}

} // namespace routerkeeper::net::testing
