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

} // namespace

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
    ARequest[0] = AType;
    ARequest[1] = 0;
    WriteLittleEndian16(ARequest, 2, 0);
    WriteLittleEndian16(ARequest, 4, AIdentifier);
    WriteLittleEndian16(ARequest, 6, ASequence);
    WriteLittleEndian32(ARequest, 8, ATimeStamp);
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

TPacketVerdict ClassifyIPv4Packet(std::span<const std::uint8_t> APacket, std::uint16_t ASequence,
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
    // An echo carries its own sequence number and time stamp; an error report carries the ones
    // of the copied header behind its own 8 bytes.
    const std::size_t sequenceAt = headerBytes + (kind == TReplyKind::rkEcho ? 6 : 14);
    const std::size_t timeStampAt = headerBytes + (kind == TReplyKind::rkEcho ? 8 : 16);
    if (received < sequenceAt + 2) {
        return TPacketVerdict::NotOurs; // the bytes that would name the ping are not there
    }
    const std::uint16_t sequence = ReadLittleEndian16(APacket, sequenceAt);
    if (sequence != ASequence) {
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

bool DecodeIPv4Packet(std::span<const std::uint8_t> APacket, std::uint16_t ASequence,
                      std::uint32_t ANow, std::uint32_t ARequestTimeStamp, TReplyStatus& AStatus) {
    switch (ClassifyIPv4Packet(APacket, ASequence, ANow, ARequestTimeStamp, AStatus)) {
    case TPacketVerdict::Answer:
        return true;
    case TPacketVerdict::NotOurs:
        return false;
    case TPacketVerdict::TooShort:
        throw EIdIcmpException("Not enough bytes received");
    case TPacketVerdict::UnknownType:
        break;
    }
    throw EIdIcmpException("Non-echo type response received");
}

} // namespace routerkeeper::net

using namespace routerkeeper::net;

TIdCustomIcmpClient::TIdCustomIcmpClient(std::shared_ptr<TIdStack> AStack,
                                         std::shared_ptr<TIdClock> AClock)
    : TIdRawClient(std::move(AStack))
    , FClock(AClock ? std::move(AClock) : DefaultClock()) {
    SetProtocol(1);
    SetReceiveTimeout(5000);
}

void TIdCustomIcmpClient::SetClock(std::shared_ptr<TIdClock> AClock) {
    FClock = AClock ? std::move(AClock) : DefaultClock();
}

void TIdCustomIcmpClient::SizeBuffers() {
    const std::size_t requestSize = RequestSizeFor(FPacketSize);
    // Room for the largest IPv4 header in front of a full-size answer, so an echo reply whose
    // header carries options still fits; anything longer is refused as too long.
    FRequestBuffer.resize(requestSize, 0);
    FReplyBuffer.resize(requestSize + kLargestIPv4HeaderBytes, 0);
}

void TIdCustomIcmpClient::Ping(std::string_view AData, std::uint16_t ASequence) {
    if (IPVersion() == TIdIPVersion::Id_IPv6) {
        RaiseSocketError(10047); // only the IPv4 echo is implemented
    }
    const std::string address = ResolveHost(*Stack(), Host(), IPVersion());
    if (ASequence != 0) {
        FSequenceNumber = ASequence;
    }
    SizeBuffers();
    const std::uint32_t requestTimeStamp = FClock->Ticks();
    BuildEchoRequest(FRequestBuffer, 8, static_cast<std::uint16_t>(Stack()->ProcessId()),
                     FSequenceNumber, requestTimeStamp, AData);
    SendBytesTo(address, 0, FRequestBuffer);
    WaitForAnswer(requestTimeStamp);
    Close();
    ReportReply(FReplyStatus);
    ++FSequenceNumber;
}

void TIdCustomIcmpClient::SendBytes(std::span<std::uint8_t> ABytes) {
    SendBytesTo(Host(), Port(), ABytes);
}

void TIdCustomIcmpClient::SendBytesTo(const std::string& AHost, std::int32_t APort,
                                      std::span<std::uint8_t> ABytes) {
    if (ABytes.size() >= 4) {
        ABytes[2] = 0;
        ABytes[3] = 0;
        const std::uint16_t checksum = InternetChecksum(ABytes);
        ABytes[2] = static_cast<std::uint8_t>(checksum);
        ABytes[3] = static_cast<std::uint8_t>(checksum >> 8);
    }
    TIdRawClient::SendBytesTo(AHost, APort, ABytes);
}

void TIdCustomIcmpClient::SetTimeoutState(std::uint32_t AWaitStart) {
    FReplyStatus.RoundTripMs = FClock->Ticks() - AWaitStart;
    FReplyStatus.MessageText = "Timeout";
    FReplyStatus.ReceivedBytes = 0;
    FReplyStatus.SourceAddress = "0.0.0.0";
    FReplyStatus.DestinationAddress = "0.0.0.0";
    FReplyStatus.IcmpType = 0;
    FReplyStatus.Sequence = FSequenceNumber;
    FReplyStatus.Ttl = 0;
    FReplyStatus.Kind = TReplyKind::rkTimeout;
}

void TIdCustomIcmpClient::WaitForAnswer(std::uint32_t ARequestTimeStamp) {
    // A negative budget means the same as none: look once without waiting.
    const std::int32_t budget = std::max<std::int32_t>(ReceiveTimeout(), 0);
    FWaitStart = FClock->Ticks();
    const std::uint64_t deadline =
        FClock->Microseconds() + static_cast<std::uint64_t>(budget) * 1000U;
    std::int32_t remaining = budget;
    std::string source;
    for (;;) {
        if (!WaitForReadable(remaining)) {
            SetTimeoutState(FWaitStart);
            return;
        }
        const std::size_t received = ReceiveDatagram(FReplyBuffer, source);
        const std::span<const std::uint8_t> packet(FReplyBuffer.data(), received);
        // Every packet that does not answer this ping is passed over, unreadable ones and types
        // outside the table included: the raw socket sees all ICMP that reaches the host, and a
        // stray router advertisement must not turn a live router into a failed check.
        if (ClassifyIPv4Packet(packet, FSequenceNumber, FClock->Ticks(), ARequestTimeStamp,
                               FReplyStatus) == TPacketVerdict::Answer) {
            return;
        }
        SetTimeoutState(FWaitStart);
        const std::uint64_t now = FClock->Microseconds();
        if (now >= deadline) {
            return;
        }
        // Rounded up, so the next wait never ends before the first budget has run out.
        remaining = static_cast<std::int32_t>((deadline - now + 999U) / 1000U);
    }
}

void TIdCustomIcmpClient::ReportReply(const TReplyStatus& AReplyStatus) {
    if (FOnReply) {
        FOnReply(*this, AReplyStatus);
    }
}
