// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Small pieces shared by the probe's benchmark programs: option parsing, packet building, timing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// "--name value" pairs; a missing option gives the fallback.
inline std::string Option(int argc, char* argv[], std::string_view AName, std::string AFallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (AName == argv[i]) {
            return argv[i + 1];
        }
    }
    return AFallback;
}

inline long OptionNumber(int argc, char* argv[], std::string_view AName, long AFallback) {
    return std::strtol(Option(argc, argv, AName, std::to_string(AFallback)).c_str(), nullptr, 10);
}

inline double SecondsSince(std::chrono::steady_clock::time_point AStart) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

inline double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The standard Internet checksum, in network byte order at bytes 2 and 3 of the ICMP message.
inline void WriteIcmpChecksum(std::span<std::uint8_t> AIcmp) {
    AIcmp[2] = AIcmp[3] = 0;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < AIcmp.size(); i += 2) {
        const std::uint32_t high = AIcmp[i];
        const std::uint32_t low = i + 1 < AIcmp.size() ? AIcmp[i + 1] : 0;
        sum += (high << 8) | low;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum);
    AIcmp[2] = static_cast<std::uint8_t>(checksum >> 8);
    AIcmp[3] = static_cast<std::uint8_t>(checksum);
}

inline double Median(std::vector<double> AValues) {
    if (AValues.empty()) {
        return 0;
    }
    std::sort(AValues.begin(), AValues.end());
    const std::size_t middle = AValues.size() / 2;
    return AValues.size() % 2 ? AValues[middle] : (AValues[middle - 1] + AValues[middle]) / 2;
}

} // namespace bench
