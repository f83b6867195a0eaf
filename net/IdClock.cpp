// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "IdClock.h"

#include <ctime>

namespace routerkeeper::net {

std::int64_t MonotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace routerkeeper::net

std::uint32_t TIdMonotonicClock::Ticks() {
    return static_cast<std::uint32_t>(routerkeeper::net::MonotonicNanoseconds() / 1'000'000);
}

std::uint64_t TIdMonotonicClock::Microseconds() {
    return static_cast<std::uint64_t>(routerkeeper::net::MonotonicNanoseconds() / 1000);
}
