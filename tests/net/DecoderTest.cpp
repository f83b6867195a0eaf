// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Received packets through the decoder: which ones answer the ping and what they say.

#include "IdIcmpClient.h"
#include "PacketFixtures.h"
#include "ScriptedStack.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <map>
#include <optional>

using namespace routerkeeper::net;
using routerkeeper::net::testing::FixturePing;
using routerkeeper::net::testing::ScriptedStack;

namespace {

// Feeds hand-built ICMP messages to the IPv4 and IPv6 classifiers and checks both the verdict and
// what is written to the reply status. EchoIcmp and ErrorIcmp build the two message layouts, and
// Packet puts an IPv4 header from the pinged address in front. Most cases share one ping identity
// and one fixed clock, then change a single field, so a different verdict can be traced to that
// field. The tables cover types, codes and texts; the later tests cover lengths, forged echoes and
// the shared fixtures. A packet that is refused has to leave the status as it was.
constexpr std::uint16_t kSequence = 3489;
// The two bytes differ, so an identifier read in the wrong order becomes 0x3412 and no longer
// matches. The sequence number has the same property: 3489 is 0x0DA1, swapped 0xA10D.
constexpr std::uint16_t kIdentifier = 0x1234;
// The address is the one being pinged. Packet sends from it, while the forged cases use others to
// show that the right numbers from a wrong address are not enough.
const TPingIdentity kPing =
    MakePingIdentity(kIdentifier, kSequence, "192.168.0.9", TIdIPVersion::Id_IPv4);
// Now and request time lie 1000 apart, which is the round trip expected wherever the time stamp is
// read correctly.
constexpr std::uint32_t kNow = 50'000;
constexpr std::uint32_t kRequestTime = 49'000;

// An echo message of ASize bytes with the sequence number and time stamp in their places.
std::vector<std::uint8_t> EchoIcmp(std::uint8_t AType, std::uint16_t ASequence,
                                   std::uint32_t ATimeStamp, std::size_t ASize = 512) {
    // The type is passed through, so the same builder makes requests and replies, for IPv4 here
    // and, after a change of byte 0, for IPv6. The identifier is always kIdentifier; a test that
    // needs another overwrites bytes 4 and 5.
    std::vector<std::uint8_t> icmp(ASize, 0);
    BuildEchoRequest(icmp, AType, kIdentifier, ASequence, ATimeStamp, "Echo");
    return icmp;
}

// An error report: 8 bytes of its own, then a copy of the offending IP header whose flags and
// fragment offset field (bytes 14 and 15 of the message) and following bytes are given.
std::vector<std::uint8_t> ErrorIcmp(std::uint8_t AType, std::uint8_t ACode,
                                    std::uint16_t ABytes14And15, std::uint32_t ABytes16To19,
                                    std::size_t ASize = 36) {
    // The writes below reach byte 19, so the buffer starts with at least 20 bytes even when a
    // shorter message is wanted, and is cut to ASize only at the end.
    std::vector<std::uint8_t> icmp(std::max<std::size_t>(ASize, 20), 0);
    icmp[0] = AType;
    icmp[1] = ACode;
    // First byte of the quoted header: version 4 and a length of five 32-bit words, 20 bytes.
    icmp[8] = 0x45;
    // Low byte first, the order in which the decoder is expected to find the sequence number: 3489
    // (0x0DA1) is stored as A1 0D.
    icmp[14] = static_cast<std::uint8_t>(ABytes14And15);
    icmp[15] = static_cast<std::uint8_t>(ABytes14And15 >> 8);
    for (std::size_t i = 0; i < 4; ++i) {
        // Also low byte first: 49'000 is 0xBF68, so bytes 16 to 19 become 68 BF 00 00.
        icmp[16 + i] = static_cast<std::uint8_t>(ABytes16To19 >> (8 * i));
    }
    icmp.resize(ASize); // cut short where a test wants a runt
    return icmp;
}

// Without options the IP header takes 20 bytes, so message byte n lies at packet byte 20 + n.
// Tests that patch a packet directly rely on this.
std::vector<std::uint8_t> Packet(const std::vector<std::uint8_t>& AIcmp, std::uint8_t ATtl = 63,
                                 std::size_t AOptionBytes = 0) {
    return ScriptedStack::MakeIPv4Packet("192.168.0.9", "192.168.0.1", ATtl, AIcmp, AOptionBytes);
}

// The expected kind for each IPv4 type, written out separately from the decoder. A type missing
// here is expected to be refused as UnknownType, so a newly supported type needs a row.
const std::map<int, TReplyKind> kTypeTable = {
    {0, TReplyKind::rkEcho},
    {8, TReplyKind::rkEcho},
    {3, TReplyKind::rkUnreachable},
    {5, TReplyKind::rkRedirect},
    {11, TReplyKind::rkTtlExceeded},
    {12, TReplyKind::rkParameterProblem},
    {13, TReplyKind::rkTimestamp},
    {14, TReplyKind::rkTimestamp},
    {15, TReplyKind::rkInformationRequest},
    {16, TReplyKind::rkInformationRequest},
    {17, TReplyKind::rkAddressMask},
    {18, TReplyKind::rkAddressMask},
    {30, TReplyKind::rkTraceroute},
    {31, TReplyKind::rkDatagramConversion},
    {32, TReplyKind::rkMobileRedirect},
    {33, TReplyKind::rkWhereAreYou},
    {34, TReplyKind::rkIAmHere},
    {35, TReplyKind::rkMobileRegistration},
    {36, TReplyKind::rkMobileRegistration},
    {40, TReplyKind::rkSecurityFailure},
};

// Every one of the 256 types: a packet that carries the ping's sequence number where its kind
// keeps it either answers the ping with the kind of the table, or is a type outside the table;
// the echo request alone is in the table and never answers.
TEST(TypeTableTest, EveryTypeDecodesToItsKindOrIsRefused) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int type = 0; type < 256; ++type) {
        const auto row = kTypeTable.find(type);
        // Selects the layout: an echo keeps its sequence number in bytes 6 and 7, the other kinds
        // in bytes 14 and 15 of the message. Types outside the table get the second layout and
        // must be refused in spite of the matching number.
        const bool echo = row != kTypeTable.end() && row->second == TReplyKind::rkEcho;
        const auto icmp =
            echo ? EchoIcmp(static_cast<std::uint8_t>(type), kSequence, kRequestTime)
                 : ErrorIcmp(static_cast<std::uint8_t>(type), 0, kSequence, kRequestTime);
        // A fresh status for every type, so a value left by an earlier answer cannot hide a
        // missing write or look like a forbidden one.
        TReplyStatus status;
        const auto verdict = ClassifyIPv4Packet(Packet(icmp), kPing, kNow, 0, status);
        if (row == kTypeTable.end()) {
            EXPECT_EQ(verdict, TPacketVerdict::UnknownType) << "type " << type;
            EXPECT_EQ(status.ReceivedBytes, 0) << "a refused packet must not touch the status";
        } else if (type == 8) {
            EXPECT_EQ(verdict, TPacketVerdict::NotOurs) << "an echo request never answers";
        } else {
            ASSERT_EQ(verdict, TPacketVerdict::Answer) << "type " << type;
            EXPECT_EQ(status.Kind, row->second) << "type " << type;
            EXPECT_EQ(status.IcmpType, type);
            // The request time passed to the classifier is 0, which would give 50'000. Only a time
            // stamp taken from the packet itself gives 1000.
            EXPECT_EQ(status.RoundTripMs, kNow - kRequestTime) << "type " << type;
        }
    }
}

// What the decoding cannot read at all: types outside the table, and packets shorter than their
// IP header plus 8 bytes. Like any other packet that is not the answer they leave the status
// alone; the probe passes over them and goes on waiting (ProbeTest).
TEST(TypeTableTest, UnreadablePacketsAreOfAnUnknownTypeOrTooShort) {
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        TPacketVerdict Verdict;
    };
    // The last row has 7 message bytes behind a 20-byte header, 27 in all and one short of the 28
    // needed. The other rows carry the right sequence number, so it is their type that gets them
    // refused.
    const Case cases[] = {
        {"source quench", Packet(ErrorIcmp(4, 0, kSequence, 0)), TPacketVerdict::UnknownType},
        {"router advertisement", Packet(ErrorIcmp(9, 0, kSequence, 0)),
         TPacketVerdict::UnknownType},
        {"router solicitation", Packet(ErrorIcmp(10, 0, kSequence, 0)),
         TPacketVerdict::UnknownType},
        {"type 255", Packet(ErrorIcmp(255, 0, kSequence, 0)), TPacketVerdict::UnknownType},
        {"27 bytes", Packet(std::vector<std::uint8_t>(7, 0)), TPacketVerdict::TooShort},
    };
    for (const auto& [name, bytes, verdict] : cases) {
        TReplyStatus status;
        // A marker that no decoded text equals, so an overwritten MessageText shows up even when
        // the verdict is right.
        status.MessageText = "untouched";
        EXPECT_EQ(ClassifyIPv4Packet(bytes, kPing, kNow, 0, status), verdict) << name;
        EXPECT_EQ(status.MessageText, "untouched") << name;
        EXPECT_EQ(status.ReceivedBytes, 0) << name;
    }
}

// One row of the IPv4 text table. Each row is checked twice: by asking for the text directly, and
// by sending a packet with this type and code through the decoder.
struct MessageCase {
    std::uint8_t Type;
    std::uint8_t Code;
    const char* Text; // nullptr: the table has no text for it
};

class MessageTableTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTableTest, TextOfTypeAndCode) {
    const auto& expected = GetParam();
    const char* text = IcmpMessageText(expected.Type, expected.Code);
    if (expected.Text == nullptr) {
        // The braces turn the std::uint8_t into an int, which prints as a number; streamed as it
        // is, it would come out as a character.
        EXPECT_EQ(text, nullptr) << int{expected.Type} << "/" << int{expected.Code};
    } else {
        ASSERT_NE(text, nullptr) << int{expected.Type} << "/" << int{expected.Code};
        EXPECT_STREQ(text, expected.Text);
    }

    // Through the decoder: a text replaces MessageText; without one the answer is named by its
    // type and code, never by whatever text stood there before.
    TReplyStatus status;
    status.MessageText = "earlier";
    const bool echo = expected.Type == 0 || expected.Type == 8;
    const auto icmp = echo ? EchoIcmp(expected.Type, kSequence, kRequestTime)
                           : ErrorIcmp(expected.Type, expected.Code, kSequence, kRequestTime);
    auto packet = Packet(icmp);
    // EchoIcmp takes no code, so it is patched in afterwards: 20 header bytes plus offset 1. This
    // is what makes the row with type 0 and code 7 a real case; for error reports it writes the
    // same value again.
    packet[21] = expected.Code;
    // The table has a text for an echo request, but the decoder must not accept one as an answer,
    // so there is no status to check for this row.
    if (expected.Type == 8) {
        EXPECT_EQ(ClassifyIPv4Packet(packet, kPing, kNow, 0, status), TPacketVerdict::NotOurs);
        return;
    }
    ASSERT_EQ(ClassifyIPv4Packet(packet, kPing, kNow, 0, status), TPacketVerdict::Answer);
    EXPECT_EQ(status.IcmpCode, expected.Code);
    // For type 3 code 3, which has no text, this expects "ICMP type 3 code 3", not the "earlier"
    // set above.
    EXPECT_EQ(status.MessageText, expected.Text ? std::string(expected.Text)
                                                : "ICMP type " + std::to_string(expected.Type) +
                                                      " code " + std::to_string(expected.Code));
}

// Where texts depend on the code, a row one past the last known code expects none, such as 3/16,
// 5/4, 11/2, 31/12 and 40/6; 3/3 is a gap inside its range. Rows such as 0/7, 14/9 and 36/1 show
// types whose text ignores the code. For type 12 the code becomes the offset in the text, tried up
// to 255.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageTableTest,
    ::testing::Values(
        MessageCase{0, 0, "Echo"}, MessageCase{8, 0, "Echo"}, MessageCase{0, 7, "Echo"},
        MessageCase{3, 0, "net unreachable;"}, MessageCase{3, 1, "host unreachable;"},
        MessageCase{3, 2, "protocol unreachable;"}, MessageCase{3, 3, nullptr},
        MessageCase{3, 4, "Fragmentation Needed and Don't Fragment was Set"},
        MessageCase{3, 5, "Source Route Failed"}, MessageCase{3, 6, "Destination Network Unknown"},
        MessageCase{3, 7, "Destination Host Unknown"}, MessageCase{3, 8, "Source Host Isolated"},
        MessageCase{3, 9, "Communication with Destination Network is Administratively Prohibited"},
        MessageCase{3, 10, "Communication with Destination Host is Administratively Prohibited"},
        MessageCase{3, 11, "Destination Network Unreachable for Type of Service"},
        MessageCase{3, 12, "Destination Host Unreachable for Type of Service"},
        MessageCase{3, 13, "Communication Administratively Prohibited"},
        MessageCase{3, 14, "Host Precedence Violation"},
        MessageCase{3, 15, "Precedence cutoff in effect"}, MessageCase{3, 16, nullptr},
        MessageCase{5, 0, "Redirect datagrams for the Network."},
        MessageCase{5, 1, "Redirect datagrams for the Host."},
        MessageCase{5, 2, "Redirect datagrams for the Type of Service and Network."},
        MessageCase{5, 3, "Redirect datagrams for the Type of Service and Host."},
        MessageCase{5, 4, nullptr}, MessageCase{11, 0, "time to live exceeded in transit"},
        MessageCase{11, 1, "fragment reassembly time exceeded."}, MessageCase{11, 2, nullptr},
        MessageCase{12, 0, "Parameter Problem (offset 0)"},
        MessageCase{12, 20, "Parameter Problem (offset 20)"},
        MessageCase{12, 255, "Parameter Problem (offset 255)"}, MessageCase{13, 0, "Timestamp"},
        MessageCase{14, 9, "Timestamp"}, MessageCase{15, 0, "Timestamp"},
        MessageCase{16, 0, "Timestamp"}, MessageCase{17, 0, "Address Mask Request"},
        MessageCase{18, 0, "Address Mask Request"},
        MessageCase{30, 0, "Outbound Packet successfully forwarded"},
        MessageCase{30, 1, "No route for Outbound Packet; packet discarded"},
        MessageCase{30, 2, nullptr}, MessageCase{31, 0, "Outbound Packet successfully forwarded"},
        MessageCase{31, 1, "No route for Outbound Packet; packet discarded"},
        MessageCase{31, 2, "Unknown mandatory option present"},
        MessageCase{31, 3, "Known unsupported option present"},
        MessageCase{31, 4, "Unsupported transport protocol"},
        MessageCase{31, 5, "Overall length exceeded"},
        MessageCase{31, 6, "IP header length exceeded"},
        MessageCase{31, 7, "Transport protocol > 255"},
        MessageCase{31, 8, "Port conversion out of range"},
        MessageCase{31, 9, "Transport header length exceeded"},
        MessageCase{31, 10, "32 Bit Rollover missing and ACK set"},
        MessageCase{31, 11, "Unknown mandatory transport option present"},
        MessageCase{31, 12, nullptr}, MessageCase{32, 0, "Mobile Host Redirect"},
        MessageCase{33, 0, "IPv6 Where-Are-You"}, MessageCase{34, 0, "IPv6 I-Am-Here"},
        MessageCase{35, 0, "IPv6 I-Am-Here"}, MessageCase{36, 1, "IPv6 I-Am-Here"},
        MessageCase{40, 0, "Bad SPI"}, MessageCase{40, 1, "Authentication Failed"},
        MessageCase{40, 2, "Decompression Failed"}, MessageCase{40, 3, "Decryption Failed"},
        MessageCase{40, 4, "Need Authentication"}, MessageCase{40, 5, "Need Authorization"},
        MessageCase{40, 6, nullptr}));

TEST(DecoderTest, EchoReplyFillsEveryField) {
    TReplyStatus status;
    // The TTL of 61 differs from the default of Packet, so the check below shows that it was read
    // from this header.
    auto packet = Packet(EchoIcmp(0, kSequence, kRequestTime), 61);
    ASSERT_EQ(ClassifyIPv4Packet(packet, kPing, kNow, 0, status), TPacketVerdict::Answer);
    // The count covers the whole datagram: a 20-byte IP header and 512 bytes of ICMP.
    EXPECT_EQ(status.ReceivedBytes, 532);
    EXPECT_EQ(status.SourceAddress, "192.168.0.9");
    EXPECT_EQ(status.DestinationAddress, "192.168.0.1");
    EXPECT_EQ(status.IcmpType, 0);
    EXPECT_EQ(status.IcmpCode, 0);
    EXPECT_EQ(status.Sequence, kSequence);
    EXPECT_EQ(status.RoundTripMs, 1000U);
    EXPECT_EQ(status.Ttl, 61);
    EXPECT_EQ(status.Kind, TReplyKind::rkEcho);
    EXPECT_EQ(status.MessageText, "Echo");
}

TEST(DecoderTest, RoundTripAcrossTheCounterWrap) {
    TReplyStatus status;
    ASSERT_EQ(ClassifyIPv4Packet(Packet(EchoIcmp(0, kSequence, 4294967290U)), kPing, 5, 0, status),
              TPacketVerdict::Answer);
    EXPECT_EQ(status.RoundTripMs, 10U);
}

TEST(DecoderTest, ForeignEchoWithAnotherSequenceIsNotTheAnswer) {
    TReplyStatus status;
    status.MessageText = "untouched";
    // Both neighbours of 3489, its byte-swapped form 0xA10D and the ends of the range. The swapped
    // value would match if the decoder read the field in network order.
    for (std::uint16_t other : {0, 1, 3488, 3490, 0xA10D, 65535}) {
        EXPECT_EQ(
            ClassifyIPv4Packet(Packet(EchoIcmp(0, other, kRequestTime)), kPing, kNow, 0, status),
            TPacketVerdict::NotOurs)
            << other;
    }
    // One status goes through the whole loop, so these two checks cover every refused packet at
    // once.
    EXPECT_EQ(status.MessageText, "untouched");
    EXPECT_EQ(status.ReceivedBytes, 0);
}

// What anyone on the link (or any local user) can send with the ping's sequence number: none of
// it is the router's own answer, so none of it may end the check as "Echo".
struct ForgedEcho {
    const char* Name;
    std::uint8_t Type; // IPv4 type; the IPv6 twin is 8 -> 128, 0 -> 129
    std::uint16_t Identifier;
    const char* FromIPv4;
    const char* FromIPv6;
};

class ForgedEchoTest : public ::testing::TestWithParam<ForgedEcho> {};

TEST_P(ForgedEchoTest, IsNotTheAnswerOnEitherFamily) {
    const ForgedEcho& forged = GetParam();
    TReplyStatus status;
    auto icmp = EchoIcmp(forged.Type, kSequence, kRequestTime);
    // Replaces the identifier EchoIcmp wrote, low byte first. The sequence number stays right, so
    // it cannot be the reason for the refusal.
    icmp[4] = static_cast<std::uint8_t>(forged.Identifier);
    icmp[5] = static_cast<std::uint8_t>(forged.Identifier >> 8);
    EXPECT_EQ(
        ClassifyIPv4Packet(ScriptedStack::MakeIPv4Packet(forged.FromIPv4, "192.168.0.1", 64, icmp),
                           kPing, kNow, 0, status),
        TPacketVerdict::NotOurs);
    // The same bytes serve as the IPv6 message, since only the type value differs: 8 becomes 128
    // and 0 becomes 129.
    icmp[0] = forged.Type == 8 ? 128 : 129;
    // ClassifyIPv6Packet is given the ICMP message without an IP header, so the sender's address
    // has to come in beside it.
    const TIdDatagramInfo from{forged.FromIPv6, "fd00::1", 64};
    const auto ping = MakePingIdentity(kIdentifier, kSequence, "fd00::9", TIdIPVersion::Id_IPv6);
    EXPECT_EQ(ClassifyIPv6Packet(icmp, ping, kNow, 0, from, status), TPacketVerdict::NotOurs);
    // The status is shared by the IPv4 and the IPv6 call, so this shows that neither wrote to it.
    EXPECT_EQ(status.ReceivedBytes, 0);

    // The same message with the router's own numbers and address is the answer: the forged
    // field alone made the difference.
    if (forged.Type == 0) {
        // Only replies get this counter-check, because a request is refused even with the right
        // identifier and address. The type byte is still 129 from above; just the identifier and
        // the sender are put right.
        icmp[4] = static_cast<std::uint8_t>(kIdentifier);
        icmp[5] = static_cast<std::uint8_t>(kIdentifier >> 8);
        const TIdDatagramInfo router{"fd00::9", "fd00::1", 64};
        EXPECT_EQ(ClassifyIPv6Packet(icmp, ping, kNow, 0, router, status), TPacketVerdict::Answer);
    }
}

// The first row has the right identifier and address, so its type alone must refuse it. The reply
// rows each get one thing wrong, either the identifier or the sender; the swapped identifier
// 0x3412 catches a decoder that mixes up the byte order.
INSTANTIATE_TEST_SUITE_P(
    Forged, ForgedEchoTest,
    ::testing::Values(
        ForgedEcho{"request from the router", 8, kIdentifier, "192.168.0.9", "fd00::9"},
        ForgedEcho{"request of a stranger", 8, 0xEEFF, "192.168.0.7", "fd00::7"},
        ForgedEcho{"reply with another identifier", 0, 0xEEFF, "192.168.0.9", "fd00::9"},
        ForgedEcho{"reply with swapped identifier bytes", 0, 0x3412, "192.168.0.9", "fd00::9"},
        ForgedEcho{"reply from another address", 0, kIdentifier, "192.168.0.7", "fd00::7"},
        ForgedEcho{"reply from loopback", 0, kIdentifier, "127.0.0.1", "::1"}),
    [](const auto& AInfo) {
        // GoogleTest accepts only letters, digits and underscores in these names, so spaces become
        // underscores. The row names must stay distinct after that, since duplicate test names are
        // rejected.
        std::string name = AInfo.param.Name;
        std::ranges::replace_if(
            name, [](char C) { return !std::isalnum(static_cast<unsigned char>(C)); }, '_');
        return name;
    });

TEST(DecoderTest, UnreachableMatchesOnlyByBytes14And15) {
    struct Case {
        std::uint16_t Bytes14And15;
        bool Answers;
    };
    // The rows differ in nothing but these two bytes: no sequence number, the swapped one and one
    // too high must all fail. The quoted header holds neither the identifier nor the pinged
    // address, so the match cannot depend on them.
    for (const auto& [bytes, answers] :
         {Case{kSequence, true}, Case{0, false}, Case{0xA10D, false}, Case{kSequence + 1, false}}) {
        TReplyStatus status;
        const auto verdict = ClassifyIPv4Packet(Packet(ErrorIcmp(3, 1, bytes, kRequestTime)), kPing,
                                                kNow, 0, status);
        EXPECT_EQ(verdict == TPacketVerdict::Answer, answers) << bytes;
        if (answers) {
            EXPECT_EQ(status.Kind, TReplyKind::rkUnreachable);
            EXPECT_EQ(status.MessageText, "host unreachable;");
            EXPECT_EQ(status.Sequence, kSequence);
            EXPECT_EQ(status.RoundTripMs, kNow - kRequestTime);
        }
    }
}

// The sequence number and time stamp of an echo sit at H + 6 and H + 8 however long the header.
TEST(DecoderTest, HeaderWithOptionsIsReadAtItsLength) {
    // These give headers of 24, 40 and 60 bytes. 60 is the most the 4-bit length field can state,
    // 15 words of 4 bytes.
    for (std::size_t options : {4U, 20U, 40U}) {
        TReplyStatus status;
        const auto packet = Packet(EchoIcmp(0, kSequence, kRequestTime), 64, options);
        ASSERT_EQ(ClassifyIPv4Packet(packet, kPing, kNow, 0, status), TPacketVerdict::Answer)
            << options;
        // Options count as received bytes too: with 40 of them the datagram is 60 + 512 = 572
        // bytes.
        EXPECT_EQ(status.ReceivedBytes, static_cast<std::int32_t>(532 + options));
        EXPECT_EQ(status.RoundTripMs, 1000U);
        EXPECT_EQ(status.Kind, TReplyKind::rkEcho);
    }
}

TEST(DecoderTest, TooShortForHeaderPlusEightBytes) {
    struct Case {
        std::size_t Options;
        std::size_t IcmpBytes;
        bool TooShort;
    };
    // The limit moves with the header: 20 + 8 = 28 bytes pass and 60 + 8 = 68 pass, but 60 + 7 =
    // 67 are too short although that is well above 28. A fixed minimum would get this row wrong.
    for (const auto& [options, icmpBytes, tooShort] :
         {Case{0, 7, true}, Case{0, 8, false}, Case{40, 7, true}, Case{40, 8, false},
          Case{0, 0, true}}) {
        TReplyStatus status;
        // Built with 12 bytes first, enough for the 8-byte echo header and the 4-byte time stamp,
        // and cut afterwards, so the builder has room for everything it writes.
        auto icmp = EchoIcmp(0, kSequence, kRequestTime, 12);
        icmp.resize(icmpBytes);
        const auto verdict =
            ClassifyIPv4Packet(Packet(icmp, 64, options), kPing, kNow, kRequestTime, status);
        // Compares only whether the packet counts as too short; a row that is long enough may get
        // any other verdict here.
        EXPECT_EQ(verdict == TPacketVerdict::TooShort, tooShort) << options << "+" << icmpBytes;
    }
    TReplyStatus status;
    // Shorter than any IP header, and a header length field below the minimum.
    EXPECT_EQ(ClassifyIPv4Packet(std::vector<std::uint8_t>(19, 0x45), kPing, kNow, 0, status),
              TPacketVerdict::TooShort);
    auto bad = Packet(EchoIcmp(0, kSequence, kRequestTime));
    // Version 4 with a length of four words claims a 16-byte header. The packet is otherwise a
    // full 532-byte reply to this ping, so the length field alone must get it refused.
    bad[0] = 0x44;
    EXPECT_EQ(ClassifyIPv4Packet(bad, kPing, kNow, 0, status), TPacketVerdict::TooShort);
}

// An echo of 8 to 11 bytes carries its sequence number but not its time stamp: the request's own
// time stamp stands in, never bytes beyond the packet.
TEST(DecoderTest, ShortEchoUsesTheRequestTimeStamp) {
    for (std::size_t icmpBytes : {8U, 10U, 11U}) {
        TReplyStatus status;
        // The time stamp is a marker value. After the cut 0, 2 or 3 of its bytes remain, and a
        // decoder that used such a remainder would not arrive at the expected 1000.
        auto icmp = EchoIcmp(0, kSequence, 0xDEADBEEF, 12);
        icmp.resize(icmpBytes);
        // Here the request time is passed in as kRequestTime, since it has to replace the stamp
        // that the packet no longer holds in full.
        ASSERT_EQ(ClassifyIPv4Packet(Packet(icmp), kPing, kNow, kRequestTime, status),
                  TPacketVerdict::Answer);
        EXPECT_EQ(status.RoundTripMs, kNow - kRequestTime) << icmpBytes;
        EXPECT_EQ(status.ReceivedBytes, static_cast<std::int32_t>(20 + icmpBytes));
    }
}

// An error report too short to hold bytes H + 14 and H + 15 cannot name the ping.
TEST(DecoderTest, ShortErrorReportIsNotTheAnswer) {
    TReplyStatus status;
    // With 15 bytes the message ends at byte 14, so half of the sequence number is missing. One
    // byte more, in the next call, is enough for a match, although the time stamp in bytes 16 to
    // 19 is still absent.
    EXPECT_EQ(ClassifyIPv4Packet(Packet(ErrorIcmp(3, 1, kSequence, 0, 15)), kPing, kNow, 0, status),
              TPacketVerdict::NotOurs);
    EXPECT_EQ(ClassifyIPv4Packet(Packet(ErrorIcmp(3, 1, kSequence, kRequestTime, 16)), kPing, kNow,
                                 kRequestTime, status),
              TPacketVerdict::Answer);
}

// The shared fixture table (also sent through the kernel filter on real sockets) says which
// packets answer; the decoder agrees, judging a datagram longer than the buffer by what fits.
TEST(FixtureTableTest, DecoderTakesExactlyTheAnswers) {
    // Each fixture states whether it answers, and only that is compared; which kind of refusal the
    // decoder picks is left open. The fixtures belong to the identity from FixturePing, not to
    // kPing.
    for (const auto& fixture : routerkeeper::net::testing::IPv4Fixtures()) {
        TReplyStatus status;
        const std::span<const std::uint8_t> fits(fixture.Bytes.data(),
                                                 std::min<std::size_t>(fixture.Bytes.size(), 572));
        EXPECT_EQ(ClassifyIPv4Packet(fits, FixturePing(TIdIPVersion::Id_IPv4), kNow, 0, status) ==
                      TPacketVerdict::Answer,
                  fixture.Answer)
            << fixture.Name;
    }
    // The IPv6 fixtures are bare ICMP messages as well, so one sender address is supplied for all
    // of them.
    const TIdDatagramInfo from{"fd00::9", "fd00::1", 64};
    for (const auto& fixture : routerkeeper::net::testing::IPv6Fixtures()) {
        TReplyStatus status;
        const std::span<const std::uint8_t> fits(fixture.Bytes.data(),
                                                 std::min<std::size_t>(fixture.Bytes.size(), 592));
        EXPECT_EQ(ClassifyIPv6Packet(fits, FixturePing(TIdIPVersion::Id_IPv6), kNow, 0, from,
                                     status) == TPacketVerdict::Answer,
                  fixture.Answer)
            << "IPv6 " << fixture.Name;
    }
}

// One row of the IPv6 table. The kind depends on the type alone, the text on type and code
// together, so a row can have a kind and still no text.
struct V6MessageCase {
    std::uint8_t Type;
    std::uint8_t Code;
    TReplyKind Kind;
    const char* Text; // nullptr: none
};

TEST(IcmpV6TableTest, KindsAndTextsOfTheTypes) {
    // Types 0 and 127 have no meaning of their own here but lie in the ICMPv6 error range, 0 to
    // 127, and must come out as the general rkError. Rows 1/7 and 4/3 lie one past the last code
    // with a text.
    const V6MessageCase cases[] = {
        {128, 0, TReplyKind::rkEcho, "Echo"},
        {129, 0, TReplyKind::rkEcho, "Echo"},
        {1, 0, TReplyKind::rkUnreachable, "no route to destination"},
        {1, 1, TReplyKind::rkUnreachable,
         "communication with destination administratively prohibited"},
        {1, 2, TReplyKind::rkUnreachable, "beyond scope of source address"},
        {1, 3, TReplyKind::rkUnreachable, "address unreachable"},
        {1, 4, TReplyKind::rkUnreachable, "port unreachable"},
        {1, 5, TReplyKind::rkUnreachable, "source address failed ingress/egress policy"},
        {1, 6, TReplyKind::rkUnreachable, "reject route to destination"},
        {1, 7, TReplyKind::rkUnreachable, nullptr},
        {2, 0, TReplyKind::rkPacketTooBig, "Packet Too Big"},
        {3, 0, TReplyKind::rkTtlExceeded, "hop limit exceeded in transit"},
        {3, 1, TReplyKind::rkTtlExceeded, "fragment reassembly time exceeded"},
        {4, 0, TReplyKind::rkParameterProblem, "erroneous header field encountered"},
        {4, 1, TReplyKind::rkParameterProblem, "unrecognized Next Header type encountered"},
        {4, 2, TReplyKind::rkParameterProblem, "unrecognized IPv6 option encountered"},
        {4, 3, TReplyKind::rkParameterProblem, nullptr},
        {0, 0, TReplyKind::rkError, nullptr},
        {127, 0, TReplyKind::rkError, nullptr},
    };
    for (const auto& [type, code, kind, text] : cases) {
        TReplyKind decoded{};
        // Stops at the first type without a kind, since the value in decoded would then mean
        // nothing for the checks that follow.
        ASSERT_TRUE(KindOfIcmpV6Type(type, decoded)) << int{type};
        EXPECT_EQ(decoded, kind) << int{type};
        const char* found = IcmpV6MessageText(type, code);
        if (text) {
            EXPECT_STREQ(found, text) << int{type} << "/" << int{code};
        } else {
            EXPECT_EQ(found, nullptr) << int{type} << "/" << int{code};
        }
    }
    // Above the two echo types nothing has a kind, unlike the error range, where even an unnamed
    // type gets one. The counter is an int so that it can reach 256 and end the loop.
    for (int type = 130; type < 256; ++type) {
        TReplyKind decoded{};
        EXPECT_FALSE(KindOfIcmpV6Type(static_cast<std::uint8_t>(type), decoded)) << type;
    }
}

} // namespace
