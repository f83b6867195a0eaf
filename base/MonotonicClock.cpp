// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "MonotonicClock.h"

#include <ctime>

namespace routerkeeper::base {

// Reads the system's monotonic clock as a single nanosecond count, from which the millisecond
// reading is derived, so both share one origin.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so the product is computed in 64 bits.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t monotonicMilliseconds() {
    return monotonicNanoseconds() / 1'000'000;
}

} // namespace routerkeeper::base
