// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RealPlatform.h"

#include "IdClock.h"
#include "IdStack.h"
#include "KeeperEvents.h"
#include "RegionalSettings.h"
#include "Sleep.h"

#include <memory>

// Fills every member of TPlatform from the running system. The regional settings and the bus
// address are functions, so they are looked up at each call and not fixed here.
TPlatform MakeRealPlatform() {
    TPlatform platform;
    platform.Stack = routerkeeper::net::MakePosixStack();
    platform.Clock = std::make_shared<TIdMonotonicClock>();
    platform.Sleep = [](unsigned ms) {
        ::Sleep(ms);
    };
    platform.RegionalSettings = [] {
        return SystemRegionalSettings();
    };
    platform.SessionBusAddress = [] {
        return SessionBusAddress();
    };
    return platform;
}
