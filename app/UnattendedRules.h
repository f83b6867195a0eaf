// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The two rules an owner can set for a keeper left alone: how many failed checks in a row make a
// power-cycle, and how many of the keeper's own power-cycles any 60 minutes may hold. With their
// defaults (one miss, no limit) neither ever holds a power-cycle back.

#include <cstdint>
#include <deque>
#include <string>

// Failed checks in a row.
class TMissCount {
public:
    explicit TMissCount(int misses);

    // Counts one failed check. True when it is the one after which the router is power-cycled;
    // the count then starts again.
    bool MissIsTheLast();
    // Failed checks still to come before a power-cycle.
    int Left() const { return misses_ - count_; }
    // A good reply, or a power-cycle by other means.
    void Reset() { count_ = 0; }

private:
    int misses_;
    int count_ = 0;
};

// The keeper's own power-cycles within the last 60 minutes, over a monotonic clock in
// microseconds.
class TPowerCycleCap {
public:
    static constexpr std::uint64_t WindowMicroseconds = std::uint64_t{60} * 60 * 1000 * 1000;

    // perHour 0: no limit.
    explicit TPowerCycleCap(int perHour);

    // Whether a power-cycle now stays within the cap; when it does, it is counted.
    bool Admit(std::uint64_t nowMicroseconds);
    // The power-cycles counted within the 60 minutes before now.
    int Recent(std::uint64_t nowMicroseconds);

private:
    int perHour_;
    std::deque<std::uint64_t> starts_;
};

// " - 2 more missed checks before the router is power-cycled"
std::string MissesLeftText(int left);
// " - Power-cycle skipped: 3 power-cycles in the last 60 minutes already"
std::string PowerCycleSkippedText(int recent);
