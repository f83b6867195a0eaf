// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// libFuzzer target: any bytes as a received packet (IPv4, then the same bytes as ICMPv6). The
// decoder must never read outside them, must answer only with the whole packet, and must leave the
// status alone for every packet that is not the answer.

#include "IdIcmpClient.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 4) {
        return 0;
    }
    // The first four bytes choose the ping's sequence number and identifier, the rest is the
    // packet; the pinged address is fixed.
    const auto sequence = static_cast<std::uint16_t>(AData[0] | (AData[1] << 8));
    const auto identifier = static_cast<std::uint16_t>(AData[2] | (AData[3] << 8));
    const std::span<const std::uint8_t> packet(AData + 4, ASize - 4);
    const auto ping = routerkeeper::net::MakePingIdentity(identifier, sequence, "192.168.0.9",
                                                          TIdIPVersion::Id_IPv4);
    TReplyStatus status;
    const auto verdict = routerkeeper::net::ClassifyIPv4Packet(packet, ping, 77, 7, status);
    if (verdict == routerkeeper::net::TPacketVerdict::Answer) {
        if (status.ReceivedBytes != static_cast<std::int32_t>(packet.size()) ||
            status.Sequence != sequence) {
            std::abort();
        }
        // An echo answers only as the pinged host's reply with the ping's identifier.
        if (status.Kind == TReplyKind::rkEcho &&
            (status.IcmpType != 0 || status.SourceAddress != "192.168.0.9" ||
             (packet[(packet[0] & 0x0F) * 4 + 4] | (packet[(packet[0] & 0x0F) * 4 + 5] << 8)) !=
                 identifier)) {
            std::abort();
        }
    } else if (status.ReceivedBytes != 0 || !status.MessageText.empty()) {
        std::abort(); // a packet that is not the answer must leave the status alone
    }
    // The same bytes as an ICMPv6 message.
    TReplyStatus v6;
    const TIdDatagramInfo from{"fd00::9", "fd00::1", 64};
    const auto v6Ping =
        routerkeeper::net::MakePingIdentity(identifier, sequence, "fd00::9", TIdIPVersion::Id_IPv6);
    const auto v6Verdict = routerkeeper::net::ClassifyIPv6Packet(packet, v6Ping, 77, 7, from, v6);
    if (v6Verdict == routerkeeper::net::TPacketVerdict::Answer) {
        if (v6.ReceivedBytes != static_cast<std::int32_t>(packet.size()) ||
            v6.Sequence != sequence) {
            std::abort();
        }
        if (v6.Kind == TReplyKind::rkEcho &&
            (v6.IcmpType != 129 || (packet[4] | (packet[5] << 8)) != identifier)) {
            std::abort();
        }
    } else if (v6.ReceivedBytes != 0 || !v6.MessageText.empty()) {
        std::abort();
    }
    return 0;
}
