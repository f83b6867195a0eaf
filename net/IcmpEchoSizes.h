// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The sizes of the echo requests the probe builds, shared with the raw-socket helper, which
// refuses any request outside them.

#include <cstddef>
#include <cstdint>

namespace routerkeeper::net {

inline constexpr std::size_t kEchoHeaderBytes = 8;
// Type, code, checksum, identifier, sequence number and time stamp.
inline constexpr std::size_t kEchoFixedBytes = 12;
// An ICMP message cannot be longer than an IPv4 datagram minus its smallest header.
inline constexpr std::int32_t kLargestPacketSize = 65535 - 20;

} // namespace routerkeeper::net
