// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "IdIcmpClient.h"

#include <string>

#include <algorithm>
#include <array>
#include <cstdio>

namespace routerkeeper::net {
namespace {

std::uint16_t ReadLittleEndian16(std::span<const std::uint8_t> ABytes, std::size_t AOffset) {
    return static_cast<std::uint16_t>(ABytes[AOffset] | (ABytes[AOffset + 1] << 8));
}

std::uint32_t ReadLittleEndian32(std::span<const std::uint8_t> ABytes, std::size_t AOffset) {
    return static_cast<std::uint32_t>(ABytes[AOffset]) |
           (static_cast<std::uint32_t>(ABytes[AOffset + 1]) << 8) |
           (static_cast<std::uint32_t>(ABytes[AOffset + 2]) << 16) |
           (static_cast<std::uint32_t>(ABytes[AOffset + 3]) << 24);
}

void WriteLittleEndian16(std::span<std::uint8_t> ABytes, std::size_t AOffset,
                         std::uint16_t AValue) {
    ABytes[AOffset] = static_cast<std::uint8_t>(AValue);
    ABytes[AOffset + 1] = static_cast<std::uint8_t>(AValue >> 8);
}

void WriteLittleEndian32(std::span<std::uint8_t> ABytes, std::size_t AOffset,
                         std::uint32_t AValue) {
    for (std::size_t i = 0; i < 4; ++i) {
        ABytes[AOffset + i] = static_cast<std::uint8_t>(AValue >> (8 * i));
    }
}

struct CodeText {
    std::uint8_t Code;
    const char* Text;
};

constexpr std::array<CodeText, 15> kUnreachableTexts{{
    {0, "net unreachable;"},
    {1, "host unreachable;"},
    {2, "protocol unreachable;"},
    {4, "Fragmentation Needed and Don't Fragment was Set"},
    {5, "Source Route Failed"},
    {6, "Destination Network Unknown"},
    {7, "Destination Host Unknown"},
    {8, "Source Host Isolated"},
    {9, "Communication with Destination Network is Administratively Prohibited"},
    {10, "Communication with Destination Host is Administratively Prohibited"},
    {11, "Destination Network Unreachable for Type of Service"},
    {12, "Destination Host Unreachable for Type of Service"},
    {13, "Communication Administratively Prohibited"},
    {14, "Host Precedence Violation"},
    {15, "Precedence cutoff in effect"},
}};

constexpr std::array<CodeText, 4> kRedirectTexts{{
    {0, "Redirect datagrams for the Network."},
    {1, "Redirect datagrams for the Host."},
    {2, "Redirect datagrams for the Type of Service and Network."},
    {3, "Redirect datagrams for the Type of Service and Host."},
}};

constexpr std::array<CodeText, 2> kTimeExceededTexts{{
    {0, "time to live exceeded in transit"},
    {1, "fragment reassembly time exceeded."},
}};

constexpr std::array<CodeText, 2> kTracerouteTexts{{
    {0, "Outbound Packet successfully forwarded"},
    {1, "No route for Outbound Packet; packet discarded"},
}};

constexpr std::array<CodeText, 12> kConversionTexts{{
    {0, "Outbound Packet successfully forwarded"},
    {1, "No route for Outbound Packet; packet discarded"},
    {2, "Unknown mandatory option present"},
    {3, "Known unsupported option present"},
    {4, "Unsupported transport protocol"},
    {5, "Overall length exceeded"},
    {6, "IP header length exceeded"},
    {7, "Transport protocol > 255"},
    {8, "Port conversion out of range"},
    {9, "Transport header length exceeded"},
    {10, "32 Bit Rollover missing and ACK set"},
    {11, "Unknown mandatory transport option present"},
}};

constexpr std::array<CodeText, 6> kSecurityTexts{{
    {0, "Bad SPI"},
    {1, "Authentication Failed"},
    {2, "Decompression Failed"},
    {3, "Decryption Failed"},
    {4, "Need Authentication"},
    {5, "Need Authorization"},
}};

// ICMPv6 (RFC 4443): the names the standard gives the codes.
constexpr std::array<CodeText, 7> kV6UnreachableTexts{{
    {0, "no route to destination"},
    {1, "communication with destination administratively prohibited"},
    {2, "beyond scope of source address"},
    {3, "address unreachable"},
    {4, "port unreachable"},
    {5, "source address failed ingress/egress policy"},
    {6, "reject route to destination"},
}};

constexpr std::array<CodeText, 2> kV6TimeExceededTexts{{
    {0, "hop limit exceeded in transit"},
    {1, "fragment reassembly time exceeded"},
}};

constexpr std::array<CodeText, 3> kV6ParameterProblemTexts{{
    {0, "erroneous header field encountered"},
    {1, "unrecognized Next Header type encountered"},
    {2, "unrecognized IPv6 option encountered"},
}};

// Classic BPF instruction codes (the encoding BSD and Linux share).
constexpr std::uint16_t kBpfLdxMsh = 0x01 | 0x10 | 0xa0; // X = 4 * (byte [k] & 0x0f)
constexpr std::uint16_t kBpfLdwAbs = 0x00 | 0x00 | 0x20; // A = word [k], network order
constexpr std::uint16_t kBpfLdbAbs = 0x00 | 0x10 | 0x20; // A = byte [k]
constexpr std::uint16_t kBpfLdhAbs = 0x00 | 0x08 | 0x20; // A = half-word [k], network order
constexpr std::uint16_t kBpfLdbInd = 0x00 | 0x10 | 0x40; // A = byte [X + k]
constexpr std::uint16_t kBpfLdhInd = 0x00 | 0x08 | 0x40; // A = half-word [X + k]
constexpr std::uint16_t kBpfJeq = 0x05 | 0x10;           // A == k ?
constexpr std::uint16_t kBpfJgt = 0x05 | 0x20;           // A > k ?
constexpr std::uint16_t kBpfRet = 0x06;                  // keep k bytes (0: drop)
// Keep the whole datagram: a smaller number would cut it down.
constexpr std::uint32_t kBpfKeepAll = 0xFFFFFFFFU;

// IPv4 types whose sequence number the decoder reads at H + 14 (all but the echo).
constexpr std::array<std::uint8_t, 18> kIPv4ReportTypes{3,  5,  11, 12, 13, 14, 15, 16, 17,
                                                        18, 30, 31, 32, 33, 34, 35, 36, 40};

// Where an ICMPv6 error report keeps the quoted request: its IPv6 header behind the report's 8
// bytes (next header at 6 of it), the request's ICMPv6 message behind that.
constexpr std::size_t kV6QuotedNextHeaderAt = 8 + 6;
constexpr std::size_t kV6QuotedMessageAt = 8 + 40;
constexpr std::uint8_t kNextHeaderIcmpV6 = 58;

template <std::size_t N>
const char* FindCode(const std::array<CodeText, N>& ATable, std::uint8_t ACode) {
    for (const auto& entry : ATable) {
        if (entry.Code == ACode) {
            return entry.Text;
        }
    }
    return nullptr;
}

// "Parameter Problem (offset %d)" for every code, made once.
const std::array<std::string, 256>& ParameterProblemTexts() {
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> made;
        for (std::size_t code = 0; code < made.size(); ++code) {
            made[code] = "Parameter Problem (offset " + std::to_string(code) + ")";
        }
        return made;
    }();
    return texts;
}

constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpV6EchoReply = 129;

// Whether an echo message is the pinged host's reply to this ping, sequence number aside: an
// echo request never is, nor a reply that carries another identifier or comes from elsewhere.
bool IsOwnEchoReply(std::uint8_t AType, std::uint8_t AReplyType, std::uint16_t AIdentifier,
                    const TPingIdentity& APing, std::span<const std::uint8_t> ASource) {
    return AType == AReplyType && AIdentifier == APing.Identifier &&
           std::equal(ASource.begin(), ASource.end(), APing.Address.begin());
}

} // namespace

TPingIdentity MakePingIdentity(std::uint16_t AIdentifier, std::uint16_t ASequence,
                               std::string_view AAddress, TIdIPVersion AIPVersion) {
    TPingIdentity identity{AIdentifier, ASequence, {}};
    if (AIPVersion == TIdIPVersion::Id_IPv6) {
        if (const auto bytes = ParseIPv6Address(AAddress)) {
            identity.Address = *bytes;
        }
    } else if (const auto bytes = ParseDottedAddress(AAddress)) {
        std::copy(bytes->begin(), bytes->end(), identity.Address.begin());
    }
    return identity;
}

std::uint16_t InternetChecksum(std::span<const std::uint8_t> ABytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < ABytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>(ABytes[i] | (ABytes[i + 1] << 8));
    }
    if (i < ABytes.size()) {
        sum += ABytes[i];
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

std::size_t RequestSizeFor(std::int32_t APacketSize) {
    return static_cast<std::size_t>(
        std::clamp<std::int32_t>(APacketSize, kEchoFixedBytes, kLargestPacketSize));
}

void BuildEchoRequest(std::span<std::uint8_t> ARequest, std::uint8_t AType,
                      std::uint16_t AIdentifier, std::uint16_t ASequence, std::uint32_t ATimeStamp,
                      std::string_view AData) {
    std::fill_n(ARequest.begin(), std::min<std::size_t>(40, ARequest.size()), 0);
    std::array<std::uint8_t, kEchoFixedBytes> header{};
    header[0] = AType;
    WriteLittleEndian16(header, 4, AIdentifier);
    WriteLittleEndian16(header, 6, ASequence);
    WriteLittleEndian32(header, 8, ATimeStamp);
    // A buffer shorter than the fixed header (the helper's refusals are tried with such) gets
    // what fits of it, and no data.
    std::copy_n(header.begin(), std::min(header.size(), ARequest.size()), ARequest.begin());
    if (ARequest.size() <= kEchoFixedBytes)
        return;
    const std::size_t room = ARequest.size() - kEchoFixedBytes;
    std::copy_n(AData.begin(), std::min(room, AData.size()), ARequest.begin() + kEchoFixedBytes);
}

bool KindOfIcmpType(std::uint8_t AType, TReplyKind& AKind) {
    switch (AType) {
    case 0:
    case 8:
        AKind = TReplyKind::rkEcho;
        return true;
    case 3:
        AKind = TReplyKind::rkUnreachable;
        return true;
    case 5:
        AKind = TReplyKind::rkRedirect;
        return true;
    case 11:
        AKind = TReplyKind::rkTtlExceeded;
        return true;
    case 12:
        AKind = TReplyKind::rkParameterProblem;
        return true;
    case 13:
    case 14:
        AKind = TReplyKind::rkTimestamp;
        return true;
    case 15:
    case 16:
        AKind = TReplyKind::rkInformationRequest;
        return true;
    case 17:
    case 18:
        AKind = TReplyKind::rkAddressMask;
        return true;
    case 30:
        AKind = TReplyKind::rkTraceroute;
        return true;
    case 31:
        AKind = TReplyKind::rkDatagramConversion;
        return true;
    case 32:
        AKind = TReplyKind::rkMobileRedirect;
        return true;
    case 33:
        AKind = TReplyKind::rkWhereAreYou;
        return true;
    case 34:
        AKind = TReplyKind::rkIAmHere;
        return true;
    case 35:
    case 36:
        AKind = TReplyKind::rkMobileRegistration;
        return true;
    case 40:
        AKind = TReplyKind::rkSecurityFailure;
        return true;
    default:
        return false;
    }
}

const char* IcmpMessageText(std::uint8_t AType, std::uint8_t ACode) {
    switch (AType) {
    case 0:
    case 8:
        return "Echo";
    case 3:
        return FindCode(kUnreachableTexts, ACode);
    case 5:
        return FindCode(kRedirectTexts, ACode);
    case 11:
        return FindCode(kTimeExceededTexts, ACode);
    case 12:
        return ParameterProblemTexts()[ACode].c_str();
    case 13:
    case 14:
    case 15:
    case 16:
        return "Timestamp";
    case 17:
    case 18:
        return "Address Mask Request";
    case 30:
        return FindCode(kTracerouteTexts, ACode);
    case 31:
        return FindCode(kConversionTexts, ACode);
    case 32:
        return "Mobile Host Redirect";
    case 33:
        return "IPv6 Where-Are-You";
    case 34:
    case 35:
    case 36:
        return "IPv6 I-Am-Here";
    case 40:
        return FindCode(kSecurityTexts, ACode);
    default:
        return nullptr;
    }
}

TPacketVerdict ClassifyIPv4Packet(std::span<const std::uint8_t> APacket, const TPingIdentity& APing,
                                  std::uint32_t ANow, std::uint32_t ARequestTimeStamp,
                                  TReplyStatus& AStatus) {
    const std::size_t received = APacket.size();
    if (received < 20) {
        return TPacketVerdict::TooShort;
    }
    const std::size_t headerBytes = static_cast<std::size_t>(APacket[0] & 0x0F) * 4;
    // A header length below the minimum cannot come from the kernel; such bytes cannot be read
    // as a packet at all.
    if (headerBytes < 20 || received < headerBytes + kEchoHeaderBytes) {
        return TPacketVerdict::TooShort;
    }
    TReplyKind kind{};
    if (!KindOfIcmpType(APacket[headerBytes], kind)) {
        return TPacketVerdict::UnknownType;
    }
    const bool echo = kind == TReplyKind::rkEcho;
    if (echo && !IsOwnEchoReply(APacket[headerBytes], kIcmpEchoReply,
                                ReadLittleEndian16(APacket, headerBytes + 4), APing,
                                APacket.subspan<12, 4>())) {
        return TPacketVerdict::NotOurs;
    }
    // An echo carries its own sequence number and time stamp; an error report carries the ones
    // of the copied header behind its own 8 bytes.
    const std::size_t sequenceAt = headerBytes + (echo ? 6 : 14);
    const std::size_t timeStampAt = headerBytes + (echo ? 8 : 16);
    if (received < sequenceAt + 2) {
        return TPacketVerdict::NotOurs; // the bytes that would name the ping are not there
    }
    const std::uint16_t sequence = ReadLittleEndian16(APacket, sequenceAt);
    if (sequence != APing.Sequence) {
        return TPacketVerdict::NotOurs;
    }
    // A short answer whose time stamp lies beyond its end: the request's own time stamp is the
    // one it would have carried.
    const std::uint32_t timeStamp =
        received >= timeStampAt + 4 ? ReadLittleEndian32(APacket, timeStampAt) : ARequestTimeStamp;
    AStatus.ReceivedBytes = static_cast<std::int32_t>(received);
    AStatus.SourceAddress = FormatAddress(APacket.subspan<12, 4>());
    AStatus.DestinationAddress = FormatAddress(APacket.subspan<16, 4>());
    AStatus.IcmpType = APacket[headerBytes];
    AStatus.IcmpCode = APacket[headerBytes + 1];
    AStatus.Sequence = sequence;
    AStatus.RoundTripMs = TickDifference(timeStamp, ANow);
    AStatus.Ttl = APacket[8];
    AStatus.Kind = kind;
    if (const char* text = IcmpMessageText(AStatus.IcmpType, AStatus.IcmpCode)) {
        AStatus.MessageText = text;
    } else {
        // No text in the table: name the answer plainly rather than leave an earlier text
        // standing. That text may be the "Timeout" of a packet skipped during this very wait,
        // and an answer from a live router must never read as a time-out.
        AStatus.MessageText = "ICMP type " + std::to_string(AStatus.IcmpType) + " code " +
                              std::to_string(AStatus.IcmpCode);
    }
    return TPacketVerdict::Answer;
}

bool KindOfIcmpV6Type(std::uint8_t AType, TReplyKind& AKind) {
    switch (AType) {
    case 128:
    case 129:
        AKind = TReplyKind::rkEcho;
        return true;
    case 1:
        AKind = TReplyKind::rkUnreachable;
        return true;
    case 2:
        AKind = TReplyKind::rkPacketTooBig;
        return true;
    case 3:
        AKind = TReplyKind::rkTtlExceeded;
        return true;
    case 4:
        AKind = TReplyKind::rkParameterProblem;
        return true;
    default:
        // Any other error report (types below 128) about the request is still an answer from
        // the network; informational messages other than the echo never are.
        AKind = TReplyKind::rkError;
        return AType < 128;
    }
}

const char* IcmpV6MessageText(std::uint8_t AType, std::uint8_t ACode) {
    switch (AType) {
    case 128:
    case 129:
        return "Echo";
    case 1:
        return FindCode(kV6UnreachableTexts, ACode);
    case 2:
        return ACode == 0 ? "Packet Too Big" : nullptr;
    case 3:
        return FindCode(kV6TimeExceededTexts, ACode);
    case 4:
        return FindCode(kV6ParameterProblemTexts, ACode);
    default:
        return nullptr;
    }
}

TPacketVerdict ClassifyIPv6Packet(std::span<const std::uint8_t> AMessage,
                                  const TPingIdentity& APing, std::uint32_t ANow,
                                  std::uint32_t ARequestTimeStamp, const TIdDatagramInfo& AFrom,
                                  TReplyStatus& AStatus) {
    const std::size_t received = AMessage.size();
    if (received < kEchoHeaderBytes) {
        return TPacketVerdict::TooShort;
    }
    TReplyKind kind{};
    if (!KindOfIcmpV6Type(AMessage[0], kind)) {
        return TPacketVerdict::UnknownType;
    }
    std::size_t sequenceAt = 6;
    if (kind == TReplyKind::rkEcho) {
        const auto source = ParseIPv6Address(AFrom.SourceAddress);
        if (!source || !IsOwnEchoReply(AMessage[0], kIcmpV6EchoReply,
                                       ReadLittleEndian16(AMessage, 4), APing, *source)) {
            return TPacketVerdict::NotOurs;
        }
    } else {
        // Only a report that quotes an ICMPv6 echo request can be about this ping.
        if (received < kV6QuotedMessageAt + kEchoHeaderBytes ||
            AMessage[kV6QuotedNextHeaderAt] != kNextHeaderIcmpV6 ||
            AMessage[kV6QuotedMessageAt] != kIcmpV6EchoRequest) {
            return TPacketVerdict::NotOurs;
        }
        sequenceAt = kV6QuotedMessageAt + 6;
    }
    const std::size_t timeStampAt = sequenceAt + 2;
    const std::uint16_t sequence = ReadLittleEndian16(AMessage, sequenceAt);
    if (sequence != APing.Sequence) {
        return TPacketVerdict::NotOurs;
    }
    const std::uint32_t timeStamp =
        received >= timeStampAt + 4 ? ReadLittleEndian32(AMessage, timeStampAt) : ARequestTimeStamp;
    AStatus.ReceivedBytes = static_cast<std::int32_t>(received);
    AStatus.SourceAddress = AFrom.SourceAddress;
    AStatus.DestinationAddress = AFrom.DestinationAddress;
    AStatus.IcmpType = AMessage[0];
    AStatus.IcmpCode = AMessage[1];
    AStatus.Sequence = sequence;
    AStatus.RoundTripMs = TickDifference(timeStamp, ANow);
    AStatus.Ttl = AFrom.HopLimit >= 0 ? static_cast<std::uint8_t>(AFrom.HopLimit) : 0;
    AStatus.Kind = kind;
    if (const char* text = IcmpV6MessageText(AStatus.IcmpType, AStatus.IcmpCode)) {
        AStatus.MessageText = text;
    } else {
        AStatus.MessageText = "ICMPv6 type " + std::to_string(AStatus.IcmpType) + " code " +
                              std::to_string(AStatus.IcmpCode);
    }
    return TPacketVerdict::Answer;
}

namespace {

// A BPF program with forward jumps to named places, resolved when it is finished.
class FilterBuilder {
public:
    enum Place { Accept, Drop, Echo, Report, Count };

    void Add(std::uint16_t ACode, std::uint32_t AValue) {
        FProgram.push_back({ACode, 0, 0, AValue});
    }
    // if A (op) k: go to ATrue, else to AFalse (-1: the next instruction)
    void Jump(std::uint16_t ACode, std::uint32_t AValue, int ATrue, int AFalse = -1) {
        FJumps.push_back({FProgram.size(), ATrue, AFalse});
        FProgram.push_back({ACode, 0, 0, AValue});
    }
    void Mark(Place APlace) { FPlaces[APlace] = FProgram.size(); }
    std::vector<TIdFilterInstruction> Finish() {
        for (const auto& jump : FJumps) {
            auto offset = [&](int ATarget) -> std::uint8_t {
                if (ATarget < 0) {
                    return 0;
                }
                return static_cast<std::uint8_t>(FPlaces[static_cast<std::size_t>(ATarget)] -
                                                 jump.At - 1);
            };
            FProgram[jump.At].JumpIfTrue = offset(jump.True);
            FProgram[jump.At].JumpIfFalse = offset(jump.False);
        }
        return FProgram;
    }

private:
    struct PendingJump {
        std::size_t At;
        int True;
        int False;
    };
    std::vector<TIdFilterInstruction> FProgram;
    std::vector<PendingJump> FJumps;
    std::array<std::size_t, Count> FPlaces{};
};

} // namespace

std::vector<TIdFilterInstruction> AnswerFilter(TIdIPVersion AIPVersion, const TPingIdentity& APing,
                                               bool AIcmpFirst) {
    // The identifier and sequence number stand least significant byte first; the filter loads
    // half-words in network order.
    auto onTheWire = [](std::uint16_t AValue) {
        return static_cast<std::uint32_t>(((AValue & 0xFF) << 8) | (AValue >> 8));
    };
    const std::uint32_t sequence = onTheWire(APing.Sequence);
    const std::uint32_t identifier = onTheWire(APing.Identifier);
    using enum FilterBuilder::Place;
    FilterBuilder filter;
    if (AIPVersion == TIdIPVersion::Id_IPv4 && !AIcmpFirst) {
        // A load beyond the end of the packet drops it, just as the decoder passes over a
        // packet too short to hold the bytes it compares.
        filter.Add(kBpfLdxMsh, 0);
        filter.Add(kBpfLdbInd, 0);
        filter.Jump(kBpfJeq, kIcmpEchoReply, Echo);
        for (std::uint8_t type : kIPv4ReportTypes) {
            filter.Jump(kBpfJeq, type, Report);
        }
        filter.Add(kBpfRet, 0);
        filter.Mark(Echo);
        const std::uint32_t source = (std::uint32_t{APing.Address[0]} << 24) |
                                     (std::uint32_t{APing.Address[1]} << 16) |
                                     (std::uint32_t{APing.Address[2]} << 8) | APing.Address[3];
        filter.Add(kBpfLdwAbs, 12);
        filter.Jump(kBpfJeq, source, -1, Drop);
        filter.Add(kBpfLdhInd, 4);
        filter.Jump(kBpfJeq, identifier, -1, Drop);
        filter.Add(kBpfLdhInd, 6);
        filter.Jump(kBpfJeq, sequence, Accept, Drop);
        filter.Mark(Report);
        filter.Add(kBpfLdhInd, 14);
        filter.Jump(kBpfJeq, sequence, Accept, Drop);
    } else if (AIPVersion == TIdIPVersion::Id_IPv4) {
        // An ICMP datagram socket queues nothing but echo replies; its error reports wait on the
        // error queue, which no filter sees.
        filter.Add(kBpfLdbAbs, 0);
        filter.Jump(kBpfJeq, kIcmpEchoReply, Echo, Drop);
        filter.Mark(Echo);
        filter.Add(kBpfLdhAbs, 4);
        filter.Jump(kBpfJeq, identifier, -1, Drop);
        filter.Add(kBpfLdhAbs, 6);
        filter.Jump(kBpfJeq, sequence, Accept, Drop);
    } else {
        filter.Add(kBpfLdbAbs, 0);
        filter.Jump(kBpfJeq, kIcmpV6EchoReply, Echo);
        filter.Jump(kBpfJgt, 127, Drop, Report);
        filter.Mark(Echo);
        filter.Add(kBpfLdhAbs, 4);
        filter.Jump(kBpfJeq, identifier, -1, Drop);
        filter.Add(kBpfLdhAbs, 6);
        filter.Jump(kBpfJeq, sequence, Accept, Drop);
        filter.Mark(Report);
        filter.Add(kBpfLdbAbs, kV6QuotedNextHeaderAt);
        filter.Jump(kBpfJeq, kNextHeaderIcmpV6, -1, Drop);
        filter.Add(kBpfLdbAbs, kV6QuotedMessageAt);
        filter.Jump(kBpfJeq, kIcmpV6EchoRequest, -1, Drop);
        filter.Add(kBpfLdhAbs, kV6QuotedMessageAt + 6);
        filter.Jump(kBpfJeq, sequence, Accept, Drop);
    }
    filter.Mark(Accept);
    filter.Add(kBpfRet, kBpfKeepAll);
    filter.Mark(Drop);
    filter.Add(kBpfRet, 0);
    return filter.Finish();
}

} // namespace routerkeeper::net

using namespace routerkeeper::net;

TIdCustomIcmpClient::TIdCustomIcmpClient(std::shared_ptr<TIdStack> AStack,
                                         std::shared_ptr<TIdClock> AClock)
    : TIdRawClient(std::move(AStack))
    , FClock(AClock ? std::move(AClock) : std::make_shared<TIdMonotonicClock>()) {
    SetProtocol(1);
    SetReceiveTimeout(kDefaultPingBudgetMs);
}

void TIdCustomIcmpClient::SizeBuffers() {
    const std::size_t requestSize = RequestSizeFor(FPacketSize);
    // IPv4: room for the largest IP header in front of a full-size answer, so an echo reply
    // whose header carries options still fits. IPv6: room for an error report that quotes the
    // whole request behind the report's header and the request's IPv6 header.
    const std::size_t room =
        IPVersion() == TIdIPVersion::Id_IPv6 ? kIPv6ReplyRoomBytes : kLargestIPv4HeaderBytes;
    FRequestBuffer.resize(requestSize, 0);
    FReplyBuffer.resize(requestSize + room, 0);
}

void TIdCustomIcmpClient::Ping(std::string_view AData, std::uint16_t ASequence) {
    const bool ipv6 = IPVersion() == TIdIPVersion::Id_IPv6;
    const std::string address = ResolveHost(*Stack(), Host(), IPVersion());
    if (ASequence != 0) {
        FSequenceNumber = ASequence;
    }
    SizeBuffers();
    // The socket first: the round trip starts when the request is ready to leave, not before a
    // helper has started.
    PrepareSocket(address);
    const std::uint32_t requestTimeStamp = FClock->Ticks();
    BuildEchoRequest(FRequestBuffer, ipv6 ? kIcmpV6EchoRequest : kIcmpEchoRequest, FPing.Identifier,
                     FSequenceNumber, requestTimeStamp, AData);
    SendBytesTo(address, 0, FRequestBuffer);
    WaitForAnswer(requestTimeStamp);
    Close();
    ReportReply(FReplyStatus);
    ++FSequenceNumber;
}

// Opens the socket before the request is built and leaves: an ICMP datagram socket decides the
// identifier, and the kernel filter for this ping must be in place when the answer comes. A
// socket left open by a failed ping gets the filter of the ping that now waits.
void TIdCustomIcmpClient::PrepareSocket(const std::string& AAddress) {
    OpenSocketIfClosed();
    const TIdStackSocketHandle socket = SocketHandle();
    FSocketWay = Stack()->SocketWay(socket);
    const auto identifier =
        Stack()->EchoIdentifier(socket).value_or(static_cast<std::uint16_t>(Stack()->ProcessId()));
    FPing = MakePingIdentity(identifier, FSequenceNumber, AAddress, IPVersion());
    if (IPVersion() == TIdIPVersion::Id_IPv6) {
        // The hop limit and destination of each answer travel beside it, not in front of it.
        // Where the platform cannot tell them, the answer simply shows none.
        Stack()->SetSocketOption(socket, TIdSocketOption::Ipv6ReceiveHopLimit, 1);
        Stack()->SetSocketOption(socket, TIdSocketOption::Ipv6ReceivePacketInfo, 1);
    }
    // Without the filter every ICMP message that reaches the host wakes the wait, which then
    // passes over it: slower under a flood, the same outcome.
    const bool icmpFirst =
        IPVersion() == TIdIPVersion::Id_IPv6 || FSocketWay == TIdSocketWay::IcmpDatagram;
    FFilterAttached = Stack()->AttachFilter(socket, AnswerFilter(IPVersion(), FPing, icmpFirst));
}

void TIdCustomIcmpClient::SendBytesTo(const std::string& AHost, std::int32_t APort,
                                      std::span<std::uint8_t> ABytes) {
    if (ABytes.size() >= 4) {
        ABytes[2] = 0;
        ABytes[3] = 0;
        // The ICMPv6 checksum covers a pseudo-header with the source address, which the kernel
        // chooses when it routes the datagram. A raw ICMPv6 socket always has the kernel
        // compute it into offset 2 (RFC 3542, section 3.1), so the field leaves as zero.
        if (IPVersion() == TIdIPVersion::Id_IPv4) {
            const std::uint16_t checksum = InternetChecksum(ABytes);
            ABytes[2] = static_cast<std::uint8_t>(checksum);
            ABytes[3] = static_cast<std::uint8_t>(checksum >> 8);
        }
    }
    TIdRawClient::SendBytesTo(AHost, APort, ABytes);
}

void TIdCustomIcmpClient::SetTimeoutState(std::uint32_t AWaitStart) {
    const char* nowhere = IPVersion() == TIdIPVersion::Id_IPv6 ? "::0" : "0.0.0.0";
    FReplyStatus.RoundTripMs = FClock->Ticks() - AWaitStart;
    FReplyStatus.MessageText = "Timeout";
    FReplyStatus.ReceivedBytes = 0;
    FReplyStatus.SourceAddress = nowhere;
    FReplyStatus.DestinationAddress = nowhere;
    FReplyStatus.IcmpType = 0;
    FReplyStatus.Sequence = FSequenceNumber;
    FReplyStatus.Ttl = 0;
    FReplyStatus.Kind = TReplyKind::rkTimeout;
}

bool TIdCustomIcmpClient::IsAnswer(std::span<const std::uint8_t> APacket,
                                   std::uint32_t ARequestTimeStamp) {
    // Every packet that does not answer this ping is passed over, unreadable ones and types
    // outside the table included: the raw socket sees all ICMP that reaches the host, and a
    // stray router advertisement must not turn a live router into a failed check.
    const auto verdict =
        IPVersion() == TIdIPVersion::Id_IPv6
            ? ClassifyIPv6Packet(APacket, FPing, FClock->Ticks(), ARequestTimeStamp, FFrom,
                                 FReplyStatus)
            : ClassifyIPv4Packet(APacket, FPing, FClock->Ticks(), ARequestTimeStamp, FReplyStatus);
    return verdict == TPacketVerdict::Answer;
}

void TIdCustomIcmpClient::WaitForAnswer(std::uint32_t ARequestTimeStamp) {
    // A negative budget means the same as none: look once without waiting.
    const std::int32_t budget = std::max<std::int32_t>(ReceiveTimeout(), 0);
    FWaitStart = FClock->Ticks();
    // One deadline for the whole wait: however many foreign packets wake it, it ends when the
    // first budget has run out, on the finer clock, so truncated milliseconds never cut it short.
    const std::uint64_t deadline =
        FClock->Microseconds() + static_cast<std::uint64_t>(budget) * 1000U;
    for (;;) {
        if (!WaitForReadableUntil(deadline)) {
            SetTimeoutState(FWaitStart);
            return;
        }
        const std::size_t length = ReceiveDatagram(FReplyBuffer, FFrom);
        // A datagram longer than the buffer cannot be this ping's answer in full, which always
        // fits; it is judged by the bytes that did fit, like any other packet, and never ends
        // the ping. An answer keeps the length the kernel reported.
        const std::size_t kept = std::min(length, FReplyBuffer.size());
        if (IsAnswer({FReplyBuffer.data(), kept}, ARequestTimeStamp)) {
            FReplyStatus.ReceivedBytes = static_cast<std::int32_t>(
                std::min<std::size_t>(length, static_cast<std::size_t>(INT32_MAX)));
            return;
        }
        SetTimeoutState(FWaitStart);
        if (FClock->Microseconds() >= deadline) {
            return;
        }
    }
}

void TIdCustomIcmpClient::ReportReply(const TReplyStatus& AReplyStatus) {
    if (FOnReply) {
        FOnReply(*this, AReplyStatus);
    }
}
