// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "UnattendedRules.h"

// Turns failed checks into a limited number of power-cycles: a counter fires once per full run of
// misses, and a sliding window of start times refuses starts beyond a cap. Both constructors raise
// settings that are too low, so 0 misses count as 1 and a negative cap as 0.
TMissCount::TMissCount(int misses)
    : misses_(misses < 1 ? 1 : misses) {}

bool TMissCount::MissIsTheLast() {
    ++count_;
    if (count_ < misses_)
        return false;
    count_ = 0;
    return true;
}

TPowerCycleCap::TPowerCycleCap(int perHour)
    : perHour_(perHour < 0 ? 0 : perHour) {}

// Starts are kept oldest first, so expiry stops at the first recent one. The clock must not run
// backwards: the unsigned difference would wrap and drop starts too early.
int TPowerCycleCap::Recent(std::uint64_t nowMicroseconds) {
    // A start exactly 60 minutes ago has left the window.
    while (!starts_.empty() && nowMicroseconds - starts_.front() >= WindowMicroseconds)
        starts_.pop_front();
    return static_cast<int>(starts_.size());
}

bool TPowerCycleCap::Admit(std::uint64_t nowMicroseconds) {
    if (perHour_ == 0)
        return true;
    // With a cap of 2 and starts at minutes 0 and 10, minute 59 is refused; at minute 60 the first
    // has expired and the start is admitted. A refusal is not recorded.
    if (Recent(nowMicroseconds) >= perHour_)
        return false;
    starts_.push_back(nowMicroseconds);
    return true;
}

std::string MissesLeftText(int left) {
    return " - " + std::to_string(left) +
           (left == 1 ? " more missed check" : " more missed checks") +
           " before the router is power-cycled";
}

std::string PowerCycleSkippedText(int recent) {
    return " - Power-cycle skipped: " + std::to_string(recent) +
           (recent == 1 ? " power-cycle" : " power-cycles") + " in the last 60 minutes already";
}
