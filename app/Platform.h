// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include "RegionalSettings.h"

#include <QString>

#include <functional>
#include <memory>

class TIdClock;
class TIdStack;

// Everything the window reaches the system through, handed down as one object: the program builds
// the real one at start, a test builds one of fakes (or takes the real one and replaces what it
// fakes). Nothing here is process-wide, so no test has anything to put back and none depends on
// the order the others ran in. Every member but SessionBusAddress must be set.
struct TPlatform {
    // The socket layer and the millisecond counter of the window's probe.
    std::shared_ptr<TIdStack> Stack;
    std::shared_ptr<TIdClock> Clock;
    // The blocking pause of the power-cycle.
    std::function<void(unsigned ms)> Sleep;
    // The user's settings for the activity log's time stamp: read when the window is made and
    // again whenever the platform announces a change of them.
    std::function<TRegionalSettings()> RegionalSettings;
    // The address of the user's session bus, where desktop notifications go; empty, or an empty
    // answer, means there is none and nothing is posted.
    std::function<QString()> SessionBusAddress;
};
