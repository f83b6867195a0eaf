// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The ICMP echo probe: one echo request per Ping, one bounded wait for the packet that answers it,
// and the outcome handed to OnReply before Ping returns.

#include "IcmpEchoSizes.h"
#include "IdClock.h"
#include "IdRawClient.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TReplyKind : std::uint8_t {
    rkEcho = 0,
    rkError = 1,
    rkTimeout = 2,
    rkUnreachable = 3,
    rkTtlExceeded = 4,
    rkPacketTooBig = 5,
    rkParameterProblem = 6,
    rkDatagramConversion = 7,
    rkSecurityFailure = 8,
    rkRedirect = 10,
    rkTimestamp = 11,
    rkInformationRequest = 12,
    rkAddressMask = 13,
    rkTraceroute = 14,
    rkMobileRegistration = 15,
    rkMobileRedirect = 16,
    rkWhereAreYou = 17,
    rkIAmHere = 18,
};

struct TReplyStatus {
    std::int32_t ReceivedBytes = 0;
    std::string SourceAddress;
    std::string DestinationAddress;
    std::uint8_t IcmpType = 0;
    std::uint8_t IcmpCode = 0;
    std::uint16_t Sequence = 0;
    std::uint32_t RoundTripMs = 0;
    std::uint8_t Ttl = 0;
    TReplyKind Kind = TReplyKind::rkEcho;
    std::string MessageText;
};

using TOnReplyEvent = std::function<void(TIdComponent& ASender, const TReplyStatus& AReplyStatus)>;

namespace routerkeeper::net {

inline constexpr std::uint16_t kFirstSequenceNumber = 3489;
// How long a ping waits for its answer unless its owner sets another ReceiveTimeout.
inline constexpr std::int32_t kDefaultPingBudgetMs = 5000;
inline constexpr std::size_t kLargestIPv4HeaderBytes = 60;
// Room behind an IPv6 answer: a raw ICMPv6 socket gives no IPv6 header, and an error report
// quotes the request behind its own 8 bytes and the request's 40-byte header.
inline constexpr std::size_t kIPv6ReplyRoomBytes = 80;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmpV6EchoRequest = 128;

// RFC 1071 over the bytes, summed as little-endian words: store the result least significant
// byte first and the message carries the standard checksum.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> ABytes);

// The size of the request that a PacketSize gives: at least the fixed part, at most the largest
// ICMP message.
std::size_t RequestSizeFor(std::int32_t APacketSize);

// Fills ARequest (already sized) as an echo request of ICMP type AType; the data is cut to fit.
void BuildEchoRequest(std::span<std::uint8_t> ARequest, std::uint8_t AType,
                      std::uint16_t AIdentifier, std::uint16_t ASequence, std::uint32_t ATimeStamp,
                      std::string_view AData);

// The reply kind of an IPv4 ICMP type; false for a type the table does not hold.
bool KindOfIcmpType(std::uint8_t AType, TReplyKind& AKind);
// The text of a type and code; nullptr when the table holds none for them.
const char* IcmpMessageText(std::uint8_t AType, std::uint8_t ACode);

// What names the answer to one ping: the identifier and sequence number of the request (as
// numbers whose least significant byte stands first in it) and the address that was pinged
// (IPv4: the first 4 bytes).
struct TPingIdentity {
    std::uint16_t Identifier = 0;
    std::uint16_t Sequence = 0;
    std::array<std::uint8_t, 16> Address{};
};

// The identity of a ping of the address (dotted IPv4 or IPv6 text); the address stays all
// zeros when the text is neither.
TPingIdentity MakePingIdentity(std::uint16_t AIdentifier, std::uint16_t ASequence,
                               std::string_view AAddress, TIdIPVersion AIPVersion);

enum class TPacketVerdict {
    Answer,      // the status now describes this packet
    NotOurs,     // a well-formed packet that is not the ping's answer
    TooShort,    // shorter than its IP header plus 8 bytes
    UnknownType, // an ICMP type outside the type table
};

// Reads a received IPv4 packet (IP header included). Only an Answer touches AStatus.
// ARequestTimeStamp stands in for a time stamp that lies beyond the bytes received.
// The answer is the pinged host's own echo reply (type 0) with the ping's identifier and sequence
// number, or an error report whose bytes 14 and 15 carry the sequence number. An echo request
// never answers: anyone can send one, and a dead router must not look alive.
TPacketVerdict ClassifyIPv4Packet(std::span<const std::uint8_t> APacket, const TPingIdentity& APing,
                                  std::uint32_t ANow, std::uint32_t ARequestTimeStamp,
                                  TReplyStatus& AStatus);

// Reads a received ICMPv6 message (a raw ICMPv6 socket gives no IPv6 header): the pinged host's
// own echo reply 129 with the ping's identifier and sequence number answers, and so does an error
// report (types 0 to 127) that quotes an ICMPv6 echo request with the ping's sequence number. An
// echo request and informational types (neighbour discovery, multicast listeners, ...) never do.
TPacketVerdict ClassifyIPv6Packet(std::span<const std::uint8_t> AMessage,
                                  const TPingIdentity& APing, std::uint32_t ANow,
                                  std::uint32_t ARequestTimeStamp, const TIdDatagramInfo& AFrom,
                                  TReplyStatus& AStatus);
// The reply kind of an ICMPv6 type; false for informational types other than the echo.
bool KindOfIcmpV6Type(std::uint8_t AType, TReplyKind& AKind);
// The text of an ICMPv6 type and code; nullptr when there is none.
const char* IcmpV6MessageText(std::uint8_t AType, std::uint8_t ACode);

// A classic BPF program that passes every datagram the decoding could take as the answer to the
// ping, and drops the rest in the kernel. AIcmpFirst: the datagram starts at the ICMP header (a
// raw ICMPv6 socket, an ICMP datagram socket of either family); otherwise at an IPv4 header whose
// length the program reads from the packet. Where the sender's address is not in the datagram
// (ICMP first) the decoding alone checks it.
std::vector<TIdFilterInstruction> AnswerFilter(TIdIPVersion AIPVersion, const TPingIdentity& APing,
                                               bool AIcmpFirst);

} // namespace routerkeeper::net

class TIdCustomIcmpClient : public TIdRawClient {
public:
    // The stack and the clock stay the probe's for its whole life; without them (null) a POSIX
    // stack of its own and the monotonic clock.
    explicit TIdCustomIcmpClient(std::shared_ptr<TIdStack> AStack = nullptr,
                                 std::shared_ptr<TIdClock> AClock = nullptr);

    // Sends one echo request and waits for its answer. A sequence other than 0 replaces
    // SequenceNumber first. OnReply runs before this returns; a failure raises instead.
    void Ping(std::string_view AData = {}, std::uint16_t ASequence = 0);

    void SendBytesTo(const std::string& AHost, std::int32_t APort,
                     std::span<std::uint8_t> ABytes) override;

    std::int32_t PacketSize() const { return FPacketSize; }
    void SetPacketSize(std::int32_t AValue) { FPacketSize = AValue; }
    std::uint16_t SequenceNumber() const { return FSequenceNumber; }
    const TReplyStatus& ReplyStatus() const { return FReplyStatus; }
    const TOnReplyEvent& OnReply() const { return FOnReply; }
    void SetOnReply(TOnReplyEvent AValue) { FOnReply = std::move(AValue); }

    const std::shared_ptr<TIdClock>& Clock() const { return FClock; }

    // Whether the kernel filters this ping's socket (false where filters cannot be attached).
    bool FilterAttached() const { return FFilterAttached; }
    // The way the last ping's socket reached the network.
    TIdSocketWay SocketWay() const { return FSocketWay; }
    // What named the last ping's answer: identifier, sequence number, the address pinged.
    const routerkeeper::net::TPingIdentity& PingIdentity() const { return FPing; }

    // The bytes of the last request, as sent (checksum included).
    std::span<const std::uint8_t> RequestBuffer() const { return FRequestBuffer; }
    std::size_t ReplyBufferSize() const { return FReplyBuffer.size(); }

protected:
    virtual void ReportReply(const TReplyStatus& AReplyStatus);

private:
    void SizeBuffers();
    void PrepareSocket(const std::string& AAddress);
    bool IsAnswer(std::span<const std::uint8_t> APacket, std::uint32_t ARequestTimeStamp);
    void WaitForAnswer(std::uint32_t ARequestTimeStamp);
    void SetTimeoutState(std::uint32_t AWaitStart);

    const std::shared_ptr<TIdClock> FClock;
    std::int32_t FPacketSize = 1024;
    std::uint16_t FSequenceNumber = routerkeeper::net::kFirstSequenceNumber;
    std::vector<std::uint8_t> FRequestBuffer;
    std::vector<std::uint8_t> FReplyBuffer;
    std::uint32_t FWaitStart = 0;
    TIdDatagramInfo FFrom;
    TReplyStatus FReplyStatus;
    TOnReplyEvent FOnReply;
    bool FFilterAttached = false;
    TIdSocketWay FSocketWay = TIdSocketWay::Raw;
    routerkeeper::net::TPingIdentity FPing;
};

class TIdIcmpClient : public TIdCustomIcmpClient {
public:
    using TIdCustomIcmpClient::TIdCustomIcmpClient;
};
