// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "IdClock.h"

#include "MonotonicClock.h"

// The one clock the counter, the microseconds and the socket layer's waits all share.
std::uint32_t TIdMonotonicClock::Ticks() {
    return static_cast<std::uint32_t>(routerkeeper::base::monotonicMilliseconds());
}

std::uint64_t TIdMonotonicClock::Microseconds() {
    return static_cast<std::uint64_t>(routerkeeper::base::monotonicNanoseconds() / 1000);
}
