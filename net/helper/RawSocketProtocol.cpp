// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RawSocketProtocol.h"

#include <algorithm>
#include <cerrno>

namespace routerkeeper::rawsocket {

namespace {

// Builds and reads the messages a program and its helper exchange, and decides whether a received
// datagram answers a given echo request. The encoders and parsers share fixed byte offsets, so
// moving a field means changing both sides. Nothing is kept between calls: a parsed request or
// datagram holds a view into the message it came from, whose buffer must outlive it.
// AnswersRequest picks a matcher by IP version, and both matchers rely on the same comparison of
// echo numbers.
constexpr std::uint8_t kMagic[3] = {'R', 'K', 'S'};
constexpr std::uint8_t kStatusKind = 'S';
constexpr std::uint8_t kDatagramKind = 'D';

// The size is tested first, so even an empty message is never indexed. A differing version fails
// just like a wrong mark.
bool HasMagic(std::span<const std::uint8_t> AMessage) {
    return AMessage.size() >= 4 && AMessage[0] == kMagic[0] && AMessage[1] == kMagic[1] &&
           AMessage[2] == kMagic[2] && AMessage[3] == kVersion;
}

void PutMagic(std::span<std::uint8_t> AMessage) {
    AMessage[0] = kMagic[0];
    AMessage[1] = kMagic[1];
    AMessage[2] = kMagic[2];
    AMessage[3] = kVersion;
}

// Each byte is widened before its shift, because a byte of 128 or more promoted to int would reach
// the sign bit at 24. The caller must have checked that four bytes follow AAt.
std::uint32_t ReadBigEndian32(std::span<const std::uint8_t> ABytes, std::size_t AAt) {
    return (std::uint32_t{ABytes[AAt]} << 24) | (std::uint32_t{ABytes[AAt + 1]} << 16) |
           (std::uint32_t{ABytes[AAt + 2]} << 8) | std::uint32_t{ABytes[AAt + 3]};
}

// The shift falls from 24 to 0, so 600000 (0x000927C0) is written as 00 09 27 C0.
void PutBigEndian32(std::span<std::uint8_t> ABytes, std::size_t AAt, std::uint32_t AValue) {
    for (std::size_t i = 0; i < 4; ++i) {
        ABytes[AAt + i] = static_cast<std::uint8_t>(AValue >> (24 - 8 * i));
    }
}

bool SameBytes(std::span<const std::uint8_t> ALeft, std::span<const std::uint8_t> ARight) {
    return ALeft.size() == ARight.size() && std::equal(ALeft.begin(), ALeft.end(), ARight.begin());
}

// The identifier and sequence number of an echo (bytes 4 to 7) are those of the request.
bool SameEchoNumbers(std::span<const std::uint8_t> AEcho, std::span<const std::uint8_t> ARequest) {
    // Only AEcho's length is tested here; AnswersRequest has already made sure that ARequest holds
    // 8 bytes.
    return AEcho.size() >= 8 && SameBytes(AEcho.subspan(4, 4), ARequest.subspan(4, 4));
}

bool AnswersIPv4(std::span<const std::uint8_t> APacket, std::span<const std::uint8_t> ARequest,
                 const Address& ADestination) {
    if (APacket.size() < 20 || (APacket[0] >> 4) != 4) {
        return false;
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with
    // options. The ICMP part must start behind the options.
    const std::size_t header = static_cast<std::size_t>(APacket[0] & 0x0F) * 4;
    if (header < 20 || APacket.size() < header + 8) {
        return false;
    }
    const auto icmp = APacket.subspan(header);
    const auto destination = std::span<const std::uint8_t>(ADestination).first(4);
    if (icmp[0] == 0) {
        // The reply's sender, at offset 12 of the IP header, must be the address that was pinged.
        return icmp[1] == 0 && SameBytes(APacket.subspan(12, 4), destination) &&
               SameEchoNumbers(icmp, ARequest);
    }
    // Destination unreachable, source quench, redirect, time exceeded, parameter problem: the
    // reports that quote a datagram behind their own 8 bytes.
    if (icmp[0] != 3 && icmp[0] != 4 && icmp[0] != 5 && icmp[0] != 11 && icmp[0] != 12) {
        return false;
    }
    // May be empty, as only 8 ICMP bytes are certain so far; hence the size test before quoted[0]
    // is read.
    const auto quoted = icmp.subspan(8);
    if (quoted.size() < 20 || (quoted[0] >> 4) != 4) {
        return false;
    }
    const std::size_t quotedHeader = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
    // The quoted packet is the outgoing request, so its destination at offset 16 is compared. The
    // report's own sender is not, since a router on the way may have sent it.
    return quotedHeader >= 20 && quoted.size() >= quotedHeader + 8 && quoted[9] == 1 &&
           SameBytes(quoted.subspan(16, 4), destination) && quoted[quotedHeader] == 8 &&
           SameEchoNumbers(quoted.subspan(quotedHeader), ARequest);
}

bool AnswersIPv6(std::span<const std::uint8_t> AMessage, const Address& ASource,
                 std::span<const std::uint8_t> ARequest, const Address& ADestination) {
    if (AMessage.size() < 8) {
        return false;
    }
    if (AMessage[0] == 129) {
        return AMessage[1] == 0 && ASource == ADestination && SameEchoNumbers(AMessage, ARequest);
    }
    if (AMessage[0] >= 128) {
        return false; // informational: neighbour discovery and the like
    }
    // An error report: the request's IPv6 header behind the report's 8 bytes, then the request.
    const auto quoted = AMessage.subspan(8);
    // 48 is the fixed IPv6 header of 40 plus 8 echo bytes. Next header 58 must follow directly, so
    // a quote with extension headers does not match.
    return quoted.size() >= 48 && (quoted[0] >> 4) == 6 && quoted[6] == 58 &&
           SameBytes(quoted.subspan(24, 16), ADestination) && quoted[40] == 128 &&
           SameEchoNumbers(quoted.subspan(40), ARequest);
}

} // namespace

RequestCheck ParseRequest(std::span<const std::uint8_t> AMessage) noexcept {
    // This size test covers every fixed offset read below, up to the destination's last byte at
    // 27.
    if (AMessage.size() < kRequestHeaderSize || !HasMagic(AMessage) || AMessage[6] != 0 ||
        AMessage[7] != 0) {
        return {std::nullopt, EINVAL};
    }
    Request request;
    request.IPVersion = AMessage[4];
    if (request.IPVersion != 4 && request.IPVersion != 6) {
        return {std::nullopt, EAFNOSUPPORT};
    }
    request.Ttl = AMessage[5];
    request.WaitMs = ReadBigEndian32(AMessage, 8);
    std::copy_n(AMessage.begin() + 12, 16, request.Destination.begin());
    const bool ipv4 = request.IPVersion == 4;
    if (request.Ttl == 0 || request.WaitMs > kLongestWaitMs ||
        (ipv4 && std::any_of(request.Destination.begin() + 4, request.Destination.end(),
                             [](std::uint8_t B) { return B != 0; }))) {
        return {std::nullopt, EINVAL};
    }
    request.Echo = AMessage.subspan(kRequestHeaderSize);
    // A message of exactly 28 bytes leaves an empty echo, which must be refused here before its
    // type and code are read.
    if (request.Echo.size() < kSmallestEcho || request.Echo.size() > kLargestEcho) {
        return {std::nullopt, EMSGSIZE};
    }
    if (request.Echo[0] != (ipv4 ? 8 : 128) || request.Echo[1] != 0) {
        return {std::nullopt, EPERM};
    }
    return {request, 0};
}

void EncodeRequestHeader(std::span<std::uint8_t, kRequestHeaderSize> AHeader, int AIPVersion,
                         std::uint8_t ATtl, std::uint32_t AWaitMs,
                         const Address& ADestination) noexcept {
    // Clears bytes 6 and 7, which ParseRequest demands to be 0, whatever the buffer held before.
    std::fill(AHeader.begin(), AHeader.end(), 0);
    PutMagic(AHeader);
    AHeader[4] = static_cast<std::uint8_t>(AIPVersion);
    AHeader[5] = ATtl;
    PutBigEndian32(AHeader, 8, AWaitMs);
    std::copy(ADestination.begin(), ADestination.end(), AHeader.begin() + 12);
}

std::array<std::uint8_t, kStatusSize> EncodeStatus(int AError) noexcept {
    std::array<std::uint8_t, kStatusSize> message{};
    PutMagic(message);
    message[4] = kStatusKind;
    // A negative number would wrap, -1 to 0xFFFFFFFF, and ParseHelperMessage would refuse the
    // status.
    PutBigEndian32(message, 8, static_cast<std::uint32_t>(AError));
    return message;
}

void EncodeDatagramHeader(std::span<std::uint8_t, kDatagramHeaderSize> AHeader,
                          std::uint8_t AHopLimit, const Address& ASource,
                          const Address& ADestination) noexcept {
    std::fill(AHeader.begin(), AHeader.end(), 0);
    PutMagic(AHeader);
    AHeader[4] = kDatagramKind;
    AHeader[5] = AHopLimit;
    std::copy(ASource.begin(), ASource.end(), AHeader.begin() + 8);
    std::copy(ADestination.begin(), ADestination.end(), AHeader.begin() + 24);
}

std::optional<HelperMessage> ParseHelperMessage(std::span<const std::uint8_t> AMessage) noexcept {
    if (!HasMagic(AMessage) || AMessage.size() < 8 || AMessage[6] != 0 || AMessage[7] != 0) {
        return std::nullopt;
    }
    HelperMessage message;
    // A status must be exactly 12 bytes; with one more it matches neither kind and yields nullopt.
    if (AMessage[4] == kStatusKind && AMessage.size() == kStatusSize && AMessage[5] == 0) {
        const std::uint32_t error = ReadBigEndian32(AMessage, 8);
        // An error number is small and positive; anything else did not come from the helper.
        if (error > 0xFFFF) {
            return std::nullopt;
        }
        message.Error = static_cast<int>(error);
        return message;
    }
    if (AMessage[4] == kDatagramKind && AMessage.size() >= kDatagramHeaderSize) {
        message.What = HelperMessage::Kind::Datagram;
        message.HopLimit = AMessage[5];
        std::copy_n(AMessage.begin() + 8, 16, message.Source.begin());
        std::copy_n(AMessage.begin() + 24, 16, message.Destination.begin());
        // Empty when the message is the 40-byte header alone, which is still accepted.
        message.Bytes = AMessage.subspan(kDatagramHeaderSize);
        return message;
    }
    return std::nullopt;
}

bool AnswersRequest(int AIPVersion, std::span<const std::uint8_t> ADatagram, const Address& ASource,
                    std::span<const std::uint8_t> ARequest, const Address& ADestination) noexcept {
    if (ARequest.size() < 8) {
        return false;
    }
    // Any version other than 6 is matched as IPv4.
    return AIPVersion == 6 ? AnswersIPv6(ADatagram, ASource, ARequest, ADestination)
                           : AnswersIPv4(ADatagram, ARequest, ADestination);
}

} // namespace routerkeeper::rawsocket
