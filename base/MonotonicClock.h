// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// CLOCK_MONOTONIC, the one clock every deadline and interval of routerkeeper is measured on: it
// never jumps with the wall clock (NTP, a date set by hand), so a wait ends when it should.

#include <cstdint>

namespace routerkeeper::base {

std::int64_t monotonicNanoseconds();

// Whole milliseconds, truncated.
std::int64_t monotonicMilliseconds();

} // namespace routerkeeper::base
