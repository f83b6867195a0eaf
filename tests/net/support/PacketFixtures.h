// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// A table of received packets that covers what the decoder tells apart: every ICMP type with the
// sequence number where its kind keeps it and where it does not, echo replies with another
// identifier or from another address, echo requests that carry the ping's numbers, IP options of
// several lengths, packets cut just short of and just long enough for the bytes that name the ping,
// and datagrams longer than the reply buffer. Each says whether the decoder takes it as the answer
// to the ping with kFixtureSequence. The same table checks the decoder and the kernel filter built
// for it.

#include "IdIcmpClient.h"
#include "ScriptedStack.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace routerkeeper::net::testing {

inline constexpr std::uint16_t kFixtureSequence = 3489;
// The fill byte of the fixtures' ICMP bytes makes this the identifier of every echo of the table.
inline constexpr std::uint16_t kFixtureIdentifier = 0x5A5A;
inline constexpr const char* kFixtureRouter = "192.168.0.9";
inline constexpr const char* kFixtureRouterIPv6 = "fd00::9";

// The ping whose answers the table marks.
inline TPingIdentity FixturePing(TIdIPVersion AVersion) {
    return MakePingIdentity(kFixtureIdentifier, kFixtureSequence,
                            AVersion == TIdIPVersion::Id_IPv6 ? kFixtureRouterIPv6 : kFixtureRouter,
                            AVersion);
}

struct PacketFixture {
    std::string Name;
    std::vector<std::uint8_t> Bytes; // IPv4: IP header included; IPv6: the ICMPv6 message
    bool Answer;
};

namespace fixtures {

inline void PutSequence(std::vector<std::uint8_t>& AIcmp, std::size_t AAt, std::uint16_t AValue) {
    if (AIcmp.size() >= AAt + 2) {
        AIcmp[AAt] = static_cast<std::uint8_t>(AValue);
        AIcmp[AAt + 1] = static_cast<std::uint8_t>(AValue >> 8);
    }
}

// ICMP bytes of the type with the chosen sequence numbers at 6 (an echo's) and at 14 (a report's).
inline std::vector<std::uint8_t> Icmp(std::uint8_t AType, std::size_t ASize, std::uint16_t AAt6,
                                      std::uint16_t AAt14) {
    std::vector<std::uint8_t> icmp(std::max<std::size_t>(ASize, 2), 0x5A);
    icmp[0] = AType;
    icmp[1] = 0;
    PutSequence(icmp, 6, AAt6);
    PutSequence(icmp, 14, AAt14);
    icmp.resize(ASize);
    return icmp;
}

inline std::vector<std::uint8_t> IPv4(const std::vector<std::uint8_t>& AIcmp,
                                      std::size_t AOptionBytes = 0,
                                      const std::string& AFrom = kFixtureRouter) {
    auto packet = ScriptedStack::MakeIPv4Packet(AFrom, "192.168.0.1", 64, AIcmp, AOptionBytes);
    if (AOptionBytes > 0) {
        packet[20 + AOptionBytes - 1] = 0; // the last option byte ends the list
    }
    return packet;
}

inline bool InTypeTable(int AType) {
    TReplyKind kind{};
    return KindOfIcmpType(static_cast<std::uint8_t>(AType), kind);
}

// The same bytes with another identifier.
inline std::vector<std::uint8_t> WithIdentifier(std::vector<std::uint8_t> AIcmp,
                                                std::uint16_t AIdentifier) {
    PutSequence(AIcmp, 4, AIdentifier);
    return AIcmp;
}

} // namespace fixtures

inline std::vector<PacketFixture> IPv4Fixtures() {
    using namespace fixtures;
    constexpr std::uint16_t ours = kFixtureSequence;
    constexpr std::uint16_t other = 0x5A5A;
    std::vector<PacketFixture> table;
    for (int type = 0; type < 256; ++type) {
        const auto t = static_cast<std::uint8_t>(type);
        const std::string name = "type " + std::to_string(type);
        const bool echo = type == 0 || type == 8;
        // Only the reply answers by its own numbers; every other type of the table by 14.
        table.push_back({name + ", sequence at 6 and 14", IPv4(Icmp(t, 36, ours, ours)),
                         InTypeTable(type) && type != 8});
        table.push_back({name + ", sequence nowhere", IPv4(Icmp(t, 36, other, other)), false});
        table.push_back({name + ", sequence at 6 only", IPv4(Icmp(t, 36, ours, other)), type == 0});
        table.push_back({name + ", sequence at 14 only", IPv4(Icmp(t, 36, other, ours)),
                         InTypeTable(type) && !echo});
    }
    // Forged answers: the numbers of the ping where they do not answer it.
    table.push_back({"echo reply, another identifier",
                     IPv4(WithIdentifier(Icmp(0, 64, ours, other), 0x1234)), false});
    table.push_back({"echo reply, identifier bytes swapped",
                     IPv4(WithIdentifier(Icmp(0, 64, ours, other), 0x5A5B)), false});
    table.push_back({"echo reply from another address",
                     IPv4(Icmp(0, 64, ours, other), 0, "192.168.0.7"), false});
    table.push_back({"echo request from the router", IPv4(Icmp(8, 64, ours, other)), false});
    table.push_back({"unreachable from another address",
                     IPv4(Icmp(3, 36, other, ours), 0, "192.168.0.7"), true});
    for (std::size_t options : {4U, 20U, 40U}) {
        const std::string name = std::to_string(options) + " option bytes";
        table.push_back({"echo reply, " + name, IPv4(Icmp(0, 512, ours, other), options), true});
        table.push_back({"echo request, " + name, IPv4(Icmp(8, 64, ours, other), options), false});
        table.push_back({"unreachable, " + name, IPv4(Icmp(3, 36, other, ours), options), true});
        table.push_back({"foreign echo, " + name, IPv4(Icmp(0, 64, other, other), options), false});
        table.push_back({"type 9, " + name, IPv4(Icmp(9, 36, ours, ours), options), false});
    }
    // Just long enough, and one byte short, for the bytes that name the ping.
    table.push_back({"echo of 8 bytes", IPv4(Icmp(0, 8, ours, other)), true});
    table.push_back({"echo of 7 bytes", IPv4(Icmp(0, 7, ours, other)), false});
    table.push_back({"report of 16 bytes", IPv4(Icmp(11, 16, other, ours)), true});
    table.push_back({"report of 15 bytes", IPv4(Icmp(11, 15, other, ours)), false});
    table.push_back({"empty ICMP", IPv4({}), false});
    // Longer than the reply buffer of a 512-byte request (572 bytes).
    table.push_back({"fragmentation needed, 600 bytes", IPv4(Icmp(3, 580, other, ours)), true});
    table.push_back(
        {"foreign fragmentation needed, 600 bytes", IPv4(Icmp(3, 580, other, other)), false});
    table.push_back({"echo reply, 1400 bytes", IPv4(Icmp(0, 1380, ours, other)), true});
    table.push_back({"type 9, 1400 bytes", IPv4(Icmp(9, 1380, ours, ours)), false});
    return table;
}

namespace fixtures {

// An ICMPv6 message of the type: the sequence number at 6 (an echo's) and, behind a quoted IPv6
// header with the given next header, a quoted message of the given type with its sequence number.
inline std::vector<std::uint8_t> IcmpV6(std::uint8_t AType, std::uint16_t AAt6,
                                        std::uint8_t AQuotedNextHeader, std::uint8_t AQuotedType,
                                        std::uint16_t AQuotedSequence, std::size_t ASize = 112) {
    std::vector<std::uint8_t> message(std::max<std::size_t>(ASize, 56), 0x5A);
    message[0] = AType;
    message[1] = 0;
    PutSequence(message, 6, AAt6);
    message[8] = 0x60;
    message[14] = AQuotedNextHeader;
    message[48] = AQuotedType;
    message[49] = 0;
    PutSequence(message, 54, AQuotedSequence);
    message.resize(ASize);
    return message;
}

} // namespace fixtures

inline std::vector<PacketFixture> IPv6Fixtures() {
    using namespace fixtures;
    constexpr std::uint16_t ours = kFixtureSequence;
    constexpr std::uint16_t other = 0x5A5A;
    std::vector<PacketFixture> table;
    for (int type = 0; type < 256; ++type) {
        const auto t = static_cast<std::uint8_t>(type);
        const std::string name = "type " + std::to_string(type);
        const bool reply = type == 129;
        const bool report = type < 128;
        table.push_back(
            {name + ", sequence at 6 and quoted", IcmpV6(t, ours, 58, 128, ours), reply || report});
        table.push_back({name + ", sequence nowhere", IcmpV6(t, other, 58, 128, other), false});
        table.push_back({name + ", sequence at 6 only", IcmpV6(t, ours, 58, 128, other), reply});
        table.push_back({name + ", quoted only", IcmpV6(t, other, 58, 128, ours), report});
    }
    table.push_back({"echo reply, another identifier",
                     WithIdentifier(IcmpV6(129, ours, 58, 128, other), 0x1234), false});
    table.push_back(
        {"echo request with the ping's numbers", IcmpV6(128, ours, 58, 128, other), false});
    table.push_back({"report quoting another protocol", IcmpV6(1, other, 17, 128, ours), false});
    table.push_back({"report quoting an echo reply", IcmpV6(1, other, 58, 129, ours), false});
    table.push_back({"report of 56 bytes", IcmpV6(3, other, 58, 128, ours, 56), true});
    table.push_back({"report of 55 bytes", IcmpV6(3, other, 58, 128, ours, 55), false});
    table.push_back({"echo of 8 bytes", IcmpV6(129, ours, 58, 128, other, 8), true});
    table.push_back({"echo of 7 bytes", IcmpV6(129, ours, 58, 128, other, 7), false});
    table.push_back({"packet too big, 1232 bytes", IcmpV6(2, other, 58, 128, ours, 1232), true});
    table.push_back({"echo reply, 1400 bytes", IcmpV6(129, ours, 58, 128, other, 1400), true});
    return table;
}

} // namespace routerkeeper::net::testing
