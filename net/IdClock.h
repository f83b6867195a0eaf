// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The millisecond counter: 32 bits that wrap about every 49.7 days, read from a monotonic clock so
// that wall-clock steps never bend a round trip or a time-out.

#include <cstdint>
#include <memory>

class TIdClock {
public:
    virtual ~TIdClock() = default;
    // The millisecond counter: round trips and time stamps on the wire.
    virtual std::uint32_t Ticks() = 0;
    // The same clock in microseconds, never wrapping: where a wait must end, so that whole
    // milliseconds truncated at both ends never cut a budget short.
    virtual std::uint64_t Microseconds() = 0;
};

// CLOCK_MONOTONIC in whole milliseconds, truncated, low 32 bits.
class TIdMonotonicClock final : public TIdClock {
public:
    std::uint32_t Ticks() override;
    std::uint64_t Microseconds() override;
};

// later - earlier when the counter did not wrap in between; across the wrap it is
// later + (4294967295 - earlier), one less than the true difference modulo 2^32.
constexpr std::uint32_t TickDifference(std::uint32_t AOldTickCount, std::uint32_t ANewTickCount) {
    if (ANewTickCount >= AOldTickCount) {
        return ANewTickCount - AOldTickCount;
    }
    return ANewTickCount + (UINT32_MAX - AOldTickCount);
}
