// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The exchange between a program and routerkeeper-raw-socket, the one small helper that holds
// CAP_NET_RAW. The helper opens its raw sockets when it starts and then gives the capability up;
// it never hands a socket out. It sends echo requests for its caller and relays back the answers
// to them. The two talk over a Unix socket pair of type SOCK_SEQPACKET, one message at a time:
//
//   request  (caller):  'R' 'K' 'S' version IP-version TTL 0 0, the wait in milliseconds (32
//                       bits, most significant byte first), the destination (16 bytes; IPv4 in
//                       the first 4, the rest 0), then the ICMP or ICMPv6 echo request itself
//   status   (helper):  'R' 'K' 'S' version 'S' 0 0 0 and a 32-bit error number, most
//                       significant byte first: 0 when the request was sent, else why not
//   datagram (helper):  'R' 'K' 'S' version 'D' hop-limit 0 0, the source and the destination
//                       (16 bytes each, as in a request), then the datagram as received (IPv4
//                       with its IP header; ICMPv6 without, its hop limit in the header)
//
// A request is checked before anything is sent: an echo request (ICMP type 8 or ICMPv6 type 128,
// code 0) of the probe's sizes, to a destination of the family asked for. The helper writes its
// own identifier into it, so a caller cannot ask for the answers to another program's pings, and
// relays only the datagrams that answer the request it sent last, until the wait has passed or the
// next request comes.

#include "IcmpEchoSizes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace routerkeeper::rawsocket {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kRequestHeaderSize = 28;
inline constexpr std::size_t kStatusSize = 12;
inline constexpr std::size_t kDatagramHeaderSize = 40;
// The sizes of an echo request the probe sends: its fixed part, and the largest ICMP message.
inline constexpr std::size_t kSmallestEcho = net::kEchoFixedBytes;
inline constexpr std::size_t kLargestEcho = static_cast<std::size_t>(net::kLargestPacketSize);
// The longest wait any caller asks for (the probe's tool allows 600 s).
inline constexpr std::uint32_t kLongestWaitMs = 600'000;
inline constexpr std::size_t kLargestRequest = kRequestHeaderSize + kLargestEcho;
inline constexpr std::size_t kLargestDatagram = 65535;

using Address = std::array<std::uint8_t, 16>;

struct Request {
    int IPVersion = 4; // 4 or 6
    std::uint8_t Ttl = 64;
    std::uint32_t WaitMs = 0;
    Address Destination{};
    std::span<const std::uint8_t> Echo; // inside the checked message
};

// What the helper makes of one received message: the request to send, or the error number to
// answer with (EINVAL for a message that is no request or carries a bad field, EAFNOSUPPORT for
// an IP version other than 4 and 6, EMSGSIZE for an echo request of a size the probe never sends,
// EPERM for an ICMP message that is not an echo request).
struct RequestCheck {
    std::optional<Request> Wanted;
    int Error = 0;
};

RequestCheck ParseRequest(std::span<const std::uint8_t> AMessage) noexcept;

// Writes the request's header into AHeader (kRequestHeaderSize bytes); the echo request follows
// it in the same message.
void EncodeRequestHeader(std::span<std::uint8_t, kRequestHeaderSize> AHeader, int AIPVersion,
                         std::uint8_t ATtl, std::uint32_t AWaitMs,
                         const Address& ADestination) noexcept;

std::array<std::uint8_t, kStatusSize> EncodeStatus(int AError) noexcept;
void EncodeDatagramHeader(std::span<std::uint8_t, kDatagramHeaderSize> AHeader,
                          std::uint8_t AHopLimit, const Address& ASource,
                          const Address& ADestination) noexcept;

// A message from the helper, read.
struct HelperMessage {
    enum class Kind { Status, Datagram } What = Kind::Status;
    int Error = 0;
    std::uint8_t HopLimit = 0;
    Address Source{};
    Address Destination{};
    std::span<const std::uint8_t> Bytes; // the datagram, inside the message
};
// nullopt when the message is neither.
std::optional<HelperMessage> ParseHelperMessage(std::span<const std::uint8_t> AMessage) noexcept;

// Whether a received datagram answers the request sent (the same checked echo request, with the
// identifier it went out with) to ADestination: the destination's echo reply with the request's
// identifier and sequence number, or an error report that quotes the request (its header's
// destination, the protocol, the echo request's type, identifier and sequence number). IPv4
// datagrams start at their IP header; ICMPv6 ones at the ICMPv6 header, their source given apart.
bool AnswersRequest(int AIPVersion, std::span<const std::uint8_t> ADatagram, const Address& ASource,
                    std::span<const std::uint8_t> ARequest, const Address& ADestination) noexcept;

} // namespace routerkeeper::rawsocket
