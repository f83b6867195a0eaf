// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The socket seam: the few operations the probe needs of the operating system, behind one
// interface. The POSIX implementation is the default; a Winsock one could fill the same slots,
// and tests fill them with scripted packets. Every primitive reports failure through its result
// and LastError(), which always speaks the Winsock code numbers of the error table
// (IdSocketErrors.h), whatever the platform underneath.

#include "IdException.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TIdIPVersion { Id_IPv4, Id_IPv6 };

using TIdStackSocketHandle = std::intptr_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;

// Socket options by meaning: each platform has its own numbers for them.
enum class TIdSocketOption {
    IpTimeToLive,
    Ipv6UnicastHops,
    // Non-zero: every datagram received on an IPv6 socket brings the hop limit it arrived with.
    Ipv6ReceiveHopLimit,
    // Non-zero: ... and the address it was sent to.
    Ipv6ReceivePacketInfo,
};

// How a socket reaches the network.
enum class TIdSocketWay {
    // A raw socket of this process: it sends the request as built, receives every ICMP message
    // (IPv4 with its header in front).
    Raw,
    // An ICMP datagram socket: the kernel sets the identifier and checksum of each request and
    // queues only the echo replies that carry that identifier; the stack presents what it
    // receives in the raw socket's form.
    IcmpDatagram,
    // routerkeeper-raw-socket sends the request and relays the answers, in the raw form.
    Helper,
};

// One instruction of a classic BPF socket filter, laid out as the kernel reads it.
struct TIdFilterInstruction {
    std::uint16_t Code;
    std::uint8_t JumpIfTrue;
    std::uint8_t JumpIfFalse;
    std::uint32_t Value;
    bool operator==(const TIdFilterInstruction&) const = default;
};

// What a receive tells besides the bytes.
struct TIdDatagramInfo {
    // The sender, as dotted text (IPv4) or in the usual IPv6 notation.
    std::string SourceAddress;
    // Where an IPv6 datagram was sent to, and the hop limit it arrived with; empty and -1 when
    // the platform did not say.
    std::string DestinationAddress;
    std::int32_t HopLimit = -1;
};

class TIdStack {
public:
    virtual ~TIdStack() = default;

    // Prepares the socket layer of the process; false when it cannot be used at all.
    virtual bool Initialize() { return true; }
    // A raw socket of the family for the protocol number; Id_INVALID_SOCKET on failure.
    virtual TIdStackSocketHandle NewRawSocket(TIdIPVersion AIPVersion, int AProtocol) = 0;
    virtual bool SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOption AOption,
                                 std::int32_t AValue) = 0;
    // Sends the whole buffer as one datagram; the number of bytes sent, or -1.
    virtual std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket,
                                  std::span<const std::uint8_t> ABuffer,
                                  const std::array<std::uint8_t, 4>& AAddress,
                                  std::uint16_t APort) = 0;
    // The same to an IPv6 address (16 bytes, network order).
    virtual std::ptrdiff_t SendToIPv6(TIdStackSocketHandle ASocket,
                                      std::span<const std::uint8_t> ABuffer,
                                      const std::array<std::uint8_t, 16>& AAddress,
                                      std::uint16_t APort) = 0;
    // 1 when readable within the time-out (milliseconds, 0 = just look), 0 when not, -1 on error.
    virtual int WaitReadable(TIdStackSocketHandle ASocket, std::int32_t ATimeoutMs) = 0;
    // 1 when readable before the deadline, 0 when the deadline came first (never earlier), -1 on
    // error. The deadline is in microseconds of the monotonic clock (TIdClock::Microseconds()); a
    // deadline that has passed just looks.
    virtual int WaitReadableUntil(TIdStackSocketHandle ASocket, std::uint64_t ADeadlineUs) = 0;
    // Receives one datagram into the buffer and gives its full length, which is larger than the
    // buffer when the datagram did not fit (the rest is lost); -1 on error.
    virtual std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket,
                                       std::span<std::uint8_t> ABuffer, TIdDatagramInfo& AInfo) = 0;
    // Lets the kernel drop, before they are queued, the datagrams the program does not pass
    // (replacing any program attached before); false where that cannot be done, and the socket
    // then goes on receiving everything.
    virtual bool AttachFilter(TIdStackSocketHandle, std::span<const TIdFilterInstruction>) {
        return false;
    }
    // The way the socket reaches the network.
    virtual TIdSocketWay SocketWay(TIdStackSocketHandle) const { return TIdSocketWay::Raw; }
    // The identifier the kernel writes into every echo request sent on the socket (as a number
    // whose least significant byte stands first in the request); nullopt where the request
    // leaves with the identifier it was built with.
    virtual std::optional<std::uint16_t> EchoIdentifier(TIdStackSocketHandle) {
        return std::nullopt;
    }
    // The first address of the name of the family, as text; nullopt on failure.
    virtual std::optional<std::string> ResolveHostName(std::string_view AName,
                                                       TIdIPVersion AIPVersion) = 0;
    // Shuts the sending direction down, then closes; results are ignored.
    virtual void Close(TIdStackSocketHandle ASocket) = 0;
    virtual int LastError() const = 0;
    // Low 16 bits of this go into every request as its identifier.
    virtual std::uint32_t ProcessId() const = 0;
};

namespace routerkeeper::net {

// A POSIX stack of its own for each call: every probe given none makes one, so its sockets and
// its raw-socket helper last as long as that probe and are shared with no other.
std::shared_ptr<TIdStack> MakePosixStack();
// The same trying only these ways, in this order (tests and benchmarks compare them).
std::shared_ptr<TIdStack> MakePosixStack(std::vector<TIdSocketWay> AWays);

// The readable text of a socket error code; empty for a code the table does not hold.
std::string_view SocketErrorText(int ACode);
// "Socket Error # <code>\r\n<text>".
std::string SocketErrorMessage(int ACode);
// Throws EIdNotASocket for Id_WSAENOTSOCK and EIdSocketError for every other code.
[[noreturn]] void RaiseSocketError(int ACode);
// The error table's code for a Linux errno; an errno without an equivalent passes unchanged.
int ErrnoToSocketError(int AErrno);
// The error table's code for a getaddrinfo() result (AErrno is consulted for EAI_SYSTEM).
int ResolverErrorToSocketError(int AResolverError, int AErrno);

// The text without the blanks and control characters (every byte up to 32) at either end.
std::string_view TrimBlanks(std::string_view AText);
// The four bytes of a dotted address: four fields cut at the dots, each an integer 0..255 once
// blanks and control characters around it are gone, and at most one dot behind the last one.
std::optional<std::array<std::uint8_t, 4>> ParseDottedAddress(std::string_view AText);
// IPv4: "LOCALHOST" in any case gives 127.0.0.1, a dotted address stays as it is. IPv6: an IPv6
// address stays as it is. Anything else goes to the stack's resolver, whose failure raises its
// socket error.
std::string ResolveHost(TIdStack& AStack, std::string_view AText,
                        TIdIPVersion AIPVersion = TIdIPVersion::Id_IPv4);
// The four bytes as decimal numbers joined by dots.
std::string FormatAddress(std::span<const std::uint8_t, 4> ABytes);
// The 16 bytes of an IPv6 address in its usual notation (RFC 4291, section 2.2); nullopt for
// anything else.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6Address(std::string_view AText);
// The shortest usual notation (RFC 5952).
std::string FormatIPv6Address(std::span<const std::uint8_t, 16> ABytes);

} // namespace routerkeeper::net
