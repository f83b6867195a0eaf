// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The socket layer on Linux: BSD sockets, with errno turned into the error table's codes.

#include "IdClock.h"
#include "IdSocketErrors.h"
#include "IdStack.h"
#include "MonotonicClock.h"
#include "NetworkPrivilege.h"
#include "RawSocketBroker.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace routerkeeper::net {

namespace {

enum class ErrorSource { Errno, Resolver };

struct PlatformErrorMapping {
    ErrorSource Source;
    int Value;
    int Code;
};

using enum ErrorSource;

// Linux errno values and getaddrinfo() results -> the error table's codes, with the reason for
// each. Winsock numbered the BSD socket errors by adding a fixed base to their BSD value and
// numbered the resolver's outcomes after them; a Linux value is mapped to the Winsock code of the
// same meaning ("BSD twin": the very same BSD error under Winsock's number).
constexpr std::array<PlatformErrorMapping, 52> kPlatformErrors{{
    {Errno, EINTR, Id_WSAEINTR},        // a signal ended the call: the same word in both worlds
    {Errno, EBADF, Id_WSAEBADF},        // the handle is no open descriptor: "Bad file number."
    {Errno, EPERM, Id_WSAEACCES},       // socket(SOCK_RAW) without CAP_NET_RAW: not allowed
    {Errno, EACCES, Id_WSAEACCES},      // the same refusal as told by a security module
    {Errno, EFAULT, Id_WSAEFAULT},      // a buffer outside the address space
    {Errno, EINVAL, Id_WSAEINVAL},      // a bad argument to the call
    {Errno, EMFILE, Id_WSAEMFILE},      // the process ran out of descriptors
    {Errno, ENFILE, Id_WSAEMFILE},      // the system ran out: to the caller the same shortage
    {Errno, EAGAIN, Id_WSAEWOULDBLOCK}, // (= EWOULDBLOCK) a non-blocking call had nothing to do
    {Errno, EINPROGRESS, Id_WSAEINPROGRESS},   // BSD twin
    {Errno, EALREADY, Id_WSAEALREADY},         // BSD twin
    {Errno, ENOTSOCK, Id_WSAENOTSOCK},         // a descriptor that is no socket
    {Errno, EDESTADDRREQ, Id_WSAEDESTADDRREQ}, // BSD twin
    {Errno, EMSGSIZE, Id_WSAEMSGSIZE},         // a datagram above the socket's or path's limit
    {Errno, EPROTOTYPE, Id_WSAEPROTOTYPE},     // BSD twin
    {Errno, ENOPROTOOPT, Id_WSAENOPROTOOPT},   // setsockopt() of an option the level does not know
    {Errno, EPROTONOSUPPORT, Id_WSAEPROTONOSUPPORT}, // a protocol number the family does not carry
    {Errno, ESOCKTNOSUPPORT, Id_WSAESOCKTNOSUPPORT}, // BSD twin
    {Errno, EOPNOTSUPP, Id_WSAEOPNOTSUPP},           // (= ENOTSUP) the socket type cannot do this
    {Errno, EPFNOSUPPORT, Id_WSAEPFNOSUPPORT},       // BSD twin
    {Errno, EAFNOSUPPORT, Id_WSAEAFNOSUPPORT},   // an address family the kernel was built without
    {Errno, EADDRINUSE, Id_WSAEADDRINUSE},       // BSD twin
    {Errno, EADDRNOTAVAIL, Id_WSAEADDRNOTAVAIL}, // no local interface has the address
    {Errno, ENETDOWN, Id_WSAENETDOWN},           // the interface of the route is down
    {Errno, ENETUNREACH, Id_WSAENETUNREACH},     // no route at all towards the destination
    {Errno, ENETRESET, Id_WSAENETRESET},         // BSD twin
    {Errno, ECONNABORTED, Id_WSAECONNABORTED},   // BSD twin
    {Errno, ECONNRESET, Id_WSAECONNRESET},       // BSD twin
    {Errno, ENOBUFS, Id_WSAENOBUFS},     // the socket's send queue or the kernel's buffers are full
    {Errno, ENOMEM, Id_WSAENOBUFS},      // no memory for buffers: the same shortage to the caller
    {Errno, EISCONN, Id_WSAEISCONN},     // BSD twin
    {Errno, ENOTCONN, Id_WSAENOTCONN},   // BSD twin
    {Errno, ESHUTDOWN, Id_WSAESHUTDOWN}, // sending after shutdown(SHUT_WR)
    {Errno, EPIPE, Id_WSAESHUTDOWN},     // Linux's word for a send on a shut-down socket
    {Errno, ETOOMANYREFS, Id_WSAETOOMANYREFS}, // BSD twin
    {Errno, ETIMEDOUT, Id_WSAETIMEDOUT},       // BSD twin
    {Errno, ECONNREFUSED, Id_WSAECONNREFUSED}, // BSD twin
    {Errno, ELOOP, Id_WSAELOOP},               // BSD twin
    {Errno, ENAMETOOLONG, Id_WSAENAMETOOLONG}, // BSD twin
    {Errno, EHOSTDOWN, Id_WSAEHOSTDOWN},       // BSD twin
    {Errno, EHOSTUNREACH,
     Id_WSAEHOSTUNREACH},                // a neighbour that never answered ARP, on the next send
    {Errno, ENOTEMPTY, Id_WSAENOTEMPTY}, // BSD twin
    {Resolver, EAI_NONAME,
     Id_WSAHOST_NOT_FOUND}, // NXDOMAIN, or in no source of nsswitch: "Host not found."
    {Resolver, EAI_AGAIN, Id_WSATRY_AGAIN},  // no name server answered now: Winsock's "try again"
    {Resolver, EAI_FAIL, Id_WSANO_RECOVERY}, // the name server failed for good: "non-recoverable"
    {Resolver, EAI_NODATA,
     Id_WSANO_DATA}, // the name exists without an address: Winsock's "no data"
    {Resolver, EAI_ADDRFAMILY, Id_WSANO_DATA}, // no address of the family asked for: also "no data"
    {Resolver, EAI_MEMORY, Id_WSAENOBUFS},     // the resolver ran out of memory
    {Resolver, EAI_FAMILY, Id_WSAEAFNOSUPPORT},      // a family the resolver does not know
    {Resolver, EAI_SOCKTYPE, Id_WSAESOCKTNOSUPPORT}, // a socket type the resolver does not know
    {Resolver, EAI_SERVICE, Id_WSAEINVAL},  // a bad argument (no service is ever asked for)
    {Resolver, EAI_BADFLAGS, Id_WSAEINVAL}, // a bad argument
}};

int LookUp(ErrorSource ASource, int AValue, int AFallback) {
    for (const auto& mapping : kPlatformErrors) {
        if (mapping.Source == ASource && mapping.Value == AValue) {
            return mapping.Code;
        }
    }
    return AFallback;
}

} // namespace

// An errno without a Winsock twin is passed on as it is: it stays far below the codes of the
// table, so it cannot be mistaken for one, and its message simply has no text.
int ErrnoToSocketError(int AErrno) {
    return LookUp(Errno, AErrno, AErrno);
}

// EAI_SYSTEM carries its reason in errno; any other failure of the resolver is treated as one
// that trying again will not mend.
int ResolverErrorToSocketError(int AResolverError, int AErrno) {
    if (AResolverError == EAI_SYSTEM) {
        return ErrnoToSocketError(AErrno);
    }
    return LookUp(Resolver, AResolverError, Id_WSANO_RECOVERY);
}

namespace {

thread_local int tLastError = 0;

int FailWithErrno() {
    tLastError = ErrnoToSocketError(errno);
    return -1;
}

// One deadline timer per thread, made on first use and closed when the thread ends: a wait
// never shares its timer with a wait on another thread.
class ThreadTimer {
public:
    ~ThreadTimer() {
        if (FHandle >= 0) {
            ::close(FHandle);
        }
    }
    int Get() {
        if (FHandle < 0) {
            FHandle = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        }
        return FHandle;
    }

private:
    int FHandle = -1;
};

int DeadlineTimer() {
    thread_local ThreadTimer timer;
    return timer.Get();
}

// What the stack knows of a socket it opened other than as a raw socket of this process.
struct SocketRecord {
    TIdSocketWay Way = TIdSocketWay::Raw;
    int Family = AF_INET;
    // The identifier the kernel or the helper writes into each request, as the request has it.
    std::uint16_t Identifier = 0;
    std::shared_ptr<TRawSocketHelper> Helper;
    std::uint8_t Ttl = 64; // the helper's: sent with each request
};

void SetFlag(int AHandle, int ALevel, int AName) {
    const int on = 1;
    ::setsockopt(AHandle, ALevel, AName, &on, sizeof on);
}

// An ICMP datagram socket bound to the identifier the request would carry (its bytes 4 and 5 are
// the port's bytes in network order), or to one the kernel chooses when that one is taken; -1
// with errno when the range of groups does not admit this process (EACCES) or the kernel has no
// such sockets.
int OpenIcmpDatagramSocket(int AFamily, int AProtocol, std::uint16_t AWantedIdentifier,
                           std::uint16_t& AIdentifier) {
    const int handle = ::socket(AFamily, SOCK_DGRAM | SOCK_CLOEXEC, AProtocol);
    if (handle < 0) {
        return -1;
    }
    const std::array<std::uint8_t, 2> wanted{static_cast<std::uint8_t>(AWantedIdentifier),
                                             static_cast<std::uint8_t>(AWantedIdentifier >> 8)};
    sockaddr_storage local{};
    socklen_t length = 0;
    in_port_t* port = nullptr;
    if (AFamily == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&local);
        address->sin6_family = AF_INET6;
        port = &address->sin6_port;
        length = sizeof(sockaddr_in6);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&local);
        address->sin_family = AF_INET;
        port = &address->sin_port;
        length = sizeof(sockaddr_in);
    }
    std::memcpy(port, wanted.data(), 2);
    if (::bind(handle, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        // Another process of the same identifier (a pid 65536 apart) holds it: any will do,
        // the request simply carries the kernel's choice.
        *port = 0;
        if (errno != EADDRINUSE ||
            ::bind(handle, reinterpret_cast<sockaddr*>(&local), length) != 0) {
            const int error = errno;
            ::close(handle);
            errno = error;
            return -1;
        }
    }
    socklen_t bound = length;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &bound) != 0) {
        const int error = errno;
        ::close(handle);
        errno = error;
        return -1;
    }
    std::array<std::uint8_t, 2> bytes{};
    std::memcpy(bytes.data(), port, 2);
    AIdentifier = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    // The TTL and destination of each answer, and error reports about the requests on the
    // error queue (with the reporter's address and the quoted request).
    if (AFamily == AF_INET) {
        SetFlag(handle, IPPROTO_IP, IP_RECVTTL);
        SetFlag(handle, IPPROTO_IP, IP_PKTINFO);
        SetFlag(handle, IPPROTO_IP, IP_RECVERR);
    } else {
        SetFlag(handle, IPPROTO_IPV6, IPV6_RECVERR);
    }
    return handle;
}

void PutBigEndian16(std::span<std::uint8_t> ABytes, std::size_t AAt, std::size_t AValue) {
    ABytes[AAt] = static_cast<std::uint8_t>(AValue >> 8);
    ABytes[AAt + 1] = static_cast<std::uint8_t>(AValue);
}

std::uint16_t HeaderChecksum(std::span<const std::uint8_t> ABytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < ABytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>((ABytes[i] << 8) | ABytes[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// The 20-byte IPv4 header the kernel would have put in front of the datagram on a raw socket:
// no options, no identification, no fragment, the protocol ICMP, with its checksum.
void WriteIPv4Header(std::span<std::uint8_t, 20> AHeader, std::size_t ATotalLength,
                     std::uint8_t ATtl, std::uint16_t AFlagsAndOffset, const in_addr& ASource,
                     const in_addr& ADestination) {
    std::fill(AHeader.begin(), AHeader.end(), 0);
    AHeader[0] = 0x45;
    PutBigEndian16(AHeader, 2, std::min<std::size_t>(ATotalLength, 0xFFFF));
    PutBigEndian16(AHeader, 6, AFlagsAndOffset);
    AHeader[8] = ATtl;
    AHeader[9] = IPPROTO_ICMP;
    std::memcpy(AHeader.data() + 12, &ASource, 4);
    std::memcpy(AHeader.data() + 16, &ADestination, 4);
    PutBigEndian16(AHeader, 10, HeaderChecksum(AHeader));
}

// What an ICMP datagram socket tells beside a datagram or an error report.
struct Ancillary {
    int Ttl = -1;
    int HopLimit = -1;
    bool HasDestination = false;
    in_addr Destination{};
    in6_addr DestinationIPv6{};
    bool HasError = false;
    sock_extended_err Error{};
    sockaddr_storage Offender{};
};

Ancillary ReadAncillary(msghdr& AMessage) {
    Ancillary found;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&AMessage); entry; entry = CMSG_NXTHDR(&AMessage, entry)) {
        if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_TTL &&
            entry->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&found.Ttl, CMSG_DATA(entry), sizeof(int));
        } else if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo information{};
            std::memcpy(&information, CMSG_DATA(entry), sizeof information);
            found.Destination = information.ipi_addr;
            found.HasDestination = true;
        } else if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_HOPLIMIT &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&found.HopLimit, CMSG_DATA(entry), sizeof(int));
        } else if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo information{};
            std::memcpy(&information, CMSG_DATA(entry), sizeof information);
            found.DestinationIPv6 = information.ipi6_addr;
            found.HasDestination = true;
        } else if (((entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_RECVERR) ||
                    (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_RECVERR)) &&
                   entry->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
            const auto* error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(entry));
            std::memcpy(&found.Error, error, sizeof found.Error);
            found.HasError = true;
            const std::size_t room = entry->cmsg_len - CMSG_LEN(sizeof(sock_extended_err));
            std::memcpy(&found.Offender, SO_EE_OFFENDER(error),
                        std::min(room, sizeof found.Offender));
        }
    }
    return found;
}

std::string AddressText(int AFamily, const void* AAddress) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AFamily, AAddress, text, sizeof text);
    return text;
}

class TIdPosixStack final : public TIdStack {
public:
    explicit TIdPosixStack(std::vector<TIdSocketWay> AWays)
        : FWays(std::move(AWays)) {}

    // The ways in their order, the first that opens wins: an ICMP datagram socket, which needs
    // no privilege where the system's range of groups admits this process (the raw capability
    // is then never raised); a raw socket, when the process holds CAP_NET_RAW; the helper.
    TIdStackSocketHandle NewRawSocket(TIdIPVersion AIPVersion, int AProtocol) override {
        const int family = AIPVersion == TIdIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
        const bool echo = (family == AF_INET && AProtocol == IPPROTO_ICMP) ||
                          (family == AF_INET6 && AProtocol == IPPROTO_ICMPV6);
        int error = EACCES;
        for (const TIdSocketWay way : FWays) {
            if (way == TIdSocketWay::IcmpDatagram && echo) {
                std::uint16_t identifier = 0;
                const int datagram = OpenIcmpDatagramSocket(
                    family, AProtocol, static_cast<std::uint16_t>(ProcessId()), identifier);
                if (datagram >= 0) {
                    Remember(datagram,
                             {TIdSocketWay::IcmpDatagram, family, identifier, nullptr, 64});
                    return datagram;
                }
                error = errno;
            } else if (way == TIdSocketWay::Raw) {
                const int handle = OpenRawSocketWithPrivilege(family, AProtocol);
                if (handle >= 0) {
                    return handle;
                }
                error = errno;
                if (error != EPERM && error != EACCES) {
                    break; // a refusal no other way can mend (no such family, no memory)
                }
            } else if (way == TIdSocketWay::Helper && echo) {
                // No right of our own: the helper pings for us. One helper serves every socket
                // of this stack (starting one costs some milliseconds of CPU); each socket is a
                // descriptor of its own for the same channel, closed with the socket.
                std::shared_ptr<TRawSocketHelper> helper = SharedHelper(error);
                if (helper) {
                    const int channel = ::fcntl(helper->Channel(), F_DUPFD_CLOEXEC, 0);
                    if (channel < 0) {
                        error = errno;
                        continue;
                    }
                    const std::uint16_t identifier = helper->Identifier();
                    Remember(channel,
                             {TIdSocketWay::Helper, family, identifier, std::move(helper), 64});
                    return channel;
                }
            }
        }
        errno = error;
        FailWithErrno();
        return Id_INVALID_SOCKET;
    }

    bool SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOption AOption,
                         std::int32_t AValue) override {
        if (Recall(ASocket).Helper) {
            // The helper always tells the hop limit and destination of what it relays.
            if (AOption == TIdSocketOption::IpTimeToLive ||
                AOption == TIdSocketOption::Ipv6UnicastHops) {
                if (AValue < 1 || AValue > 255) {
                    errno = EINVAL;
                    return FailWithErrno() == 0;
                }
                std::lock_guard lock(FRecordsLock);
                FRecords[ASocket].Ttl = static_cast<std::uint8_t>(AValue);
            }
            return true;
        }
        const int value = AValue;
        int level = IPPROTO_IP;
        int name = IP_TTL;
        if (AOption == TIdSocketOption::Ipv6UnicastHops) {
            level = IPPROTO_IPV6;
            name = IPV6_UNICAST_HOPS;
        } else if (AOption == TIdSocketOption::Ipv6ReceiveHopLimit) {
            level = IPPROTO_IPV6;
            name = IPV6_RECVHOPLIMIT;
        } else if (AOption == TIdSocketOption::Ipv6ReceivePacketInfo) {
            level = IPPROTO_IPV6;
            name = IPV6_RECVPKTINFO;
        }
        if (::setsockopt(static_cast<int>(ASocket), level, name, &value, sizeof value) != 0) {
            return FailWithErrno() == 0;
        }
        return true;
    }

    TIdSocketWay SocketWay(TIdStackSocketHandle ASocket) const override {
        return Recall(ASocket).Way;
    }

    std::optional<std::uint16_t> EchoIdentifier(TIdStackSocketHandle ASocket) override {
        const SocketRecord record = Recall(ASocket);
        if (record.Way == TIdSocketWay::Raw) {
            return std::nullopt;
        }
        return record.Identifier;
    }

    // One datagram to the address of either family; the number of bytes sent, or -1.
    template <typename TAddress>
    static std::ptrdiff_t SendDatagram(TIdStackSocketHandle ASocket,
                                       std::span<const std::uint8_t> ABuffer,
                                       const TAddress& ATarget) {
        const auto sent = ::sendto(static_cast<int>(ASocket), ABuffer.data(), ABuffer.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&ATarget), sizeof ATarget);
        if (sent < 0) {
            return FailWithErrno();
        }
        return sent;
    }

    // The helper sends the request; the caller's deadline is not known here, so the helper is
    // asked to relay for the longest wait, and the socket's close ends the relay sooner.
    std::ptrdiff_t SendWithHelper(const SocketRecord& ARecord,
                                  std::span<const std::uint8_t> ABuffer,
                                  std::span<const std::uint8_t> AAddress) {
        rawsocket::Address destination{};
        std::copy(AAddress.begin(), AAddress.end(), destination.begin());
        const int error = ARecord.Helper->Send(ARecord.Family == AF_INET6 ? 6 : 4, ARecord.Ttl,
                                               rawsocket::kLongestWaitMs, destination, ABuffer);
        if (error != 0) {
            if (error == EACCES) {
                DropHelper(ARecord.Helper); // broken: the next socket starts a fresh one
            }
            errno = error;
            return FailWithErrno();
        }
        return static_cast<std::ptrdiff_t>(ABuffer.size());
    }

    std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                          const std::array<std::uint8_t, 4>& AAddress,
                          std::uint16_t APort) override {
        if (const SocketRecord record = Recall(ASocket); record.Helper) {
            return SendWithHelper(record, ABuffer, AAddress);
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(APort);
        std::memcpy(&target.sin_addr, AAddress.data(), 4);
        return SendDatagram(ASocket, ABuffer, target);
    }

    std::ptrdiff_t SendToIPv6(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                              const std::array<std::uint8_t, 16>& AAddress,
                              std::uint16_t APort) override {
        if (const SocketRecord record = Recall(ASocket); record.Helper) {
            return SendWithHelper(record, ABuffer, AAddress);
        }
        // The port field of a raw IPv6 socket's address names the protocol and must be 0 or
        // the socket's own protocol; the ICMPv6 checksum is the kernel's (see the probe).
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(APort);
        std::memcpy(&target.sin6_addr, AAddress.data(), 16);
        return SendDatagram(ASocket, ABuffer, target);
    }

    int WaitReadableUntil(TIdStackSocketHandle ASocket, std::uint64_t ADeadlineUs) override {
        const std::int64_t nowNs = base::monotonicNanoseconds();
        const auto deadlineNs = static_cast<std::int64_t>(ADeadlineUs) * 1000;
        if (deadlineNs <= nowNs) {
            return WaitReadable(ASocket, 0);
        }
        // poll()'s own time-out may end up to 0.1 % late (the kernel's slack for sleeping
        // waits); a timer on the monotonic clock set to the absolute deadline fires on it, and
        // poll() then waits with no time-out of its own.
        const int timer = DeadlineTimer();
        if (timer < 0) {
            return WaitReadable(
                ASocket, static_cast<std::int32_t>((deadlineNs - nowNs + 999'999) / 1'000'000));
        }
        itimerspec due{};
        due.it_value.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
        due.it_value.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
        // Setting the timer also clears an expiry left over from an earlier wait.
        if (::timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr) != 0) {
            return FailWithErrno();
        }
        for (;;) {
            std::array<pollfd, 2> watched{
                {{static_cast<int>(ASocket), POLLIN, 0}, {timer, POLLIN, 0}}};
            const int ready = ::poll(watched.data(), watched.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue; // the timer keeps the deadline: wait on for what is left
                }
                return FailWithErrno();
            }
            if (watched[0].revents & POLLNVAL) {
                errno = EBADF;
                return FailWithErrno();
            }
            // The socket first: a datagram that came with the deadline is still looked at.
            if (watched[0].revents != 0) {
                return 1;
            }
            if (watched[1].revents != 0) {
                return 0;
            }
        }
    }

    int WaitReadable(TIdStackSocketHandle ASocket, std::int32_t ATimeoutMs) override {
        // A signal that interrupts poll() is no reason to cut the wait short: wait on for what
        // is left, measured on the monotonic clock.
        std::int64_t remaining = std::max<std::int32_t>(ATimeoutMs, 0);
        const std::int64_t deadlineNs = base::monotonicNanoseconds() + remaining * 1'000'000;
        for (;;) {
            pollfd watched{static_cast<int>(ASocket), POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(remaining));
            if (ready > 0 && (watched.revents & POLLNVAL)) {
                // poll() reports a handle that is no descriptor as an event, not as a failure.
                errno = EBADF;
                return FailWithErrno();
            }
            if (ready >= 0) {
                return ready > 0 ? 1 : 0;
            }
            if (errno != EINTR) {
                return FailWithErrno();
            }
            // Rounded up: the wait must not end before its time-out.
            remaining = std::max<std::int64_t>(
                (deadlineNs - base::monotonicNanoseconds() + 999'999) / 1'000'000, 0);
        }
    }

    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket, std::span<std::uint8_t> ABuffer,
                               TIdDatagramInfo& AInfo) override {
        const SocketRecord record = Recall(ASocket);
        if (record.Way == TIdSocketWay::IcmpDatagram) {
            return ReceiveFromDatagramSocket(static_cast<int>(ASocket), record.Family, ABuffer,
                                             AInfo);
        }
        if (record.Helper) {
            return ReceiveFromHelper(record, ABuffer, AInfo);
        }
        return ReceiveFromRawSocket(ASocket, ABuffer, AInfo);
    }

    std::ptrdiff_t ReceiveFromRawSocket(TIdStackSocketHandle ASocket,
                                        std::span<std::uint8_t> ABuffer, TIdDatagramInfo& AInfo) {
        sockaddr_storage source{};
        iovec area{ABuffer.data(), ABuffer.size()};
        alignas(cmsghdr)
            std::array<std::uint8_t, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))>
                control{};
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &area;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // MSG_TRUNC makes the kernel give the datagram's real length, so the caller can tell a
        // datagram that did not fit from one that filled the buffer exactly.
        const auto length = ::recvmsg(static_cast<int>(ASocket), &message, MSG_TRUNC);
        if (length < 0) {
            return FailWithErrno();
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (source.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&source)->sin_addr, text,
                      sizeof text);
        } else if (source.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&source)->sin6_addr, text,
                      sizeof text);
        }
        AInfo.SourceAddress = text;
        AInfo.DestinationAddress.clear();
        AInfo.HopLimit = -1;
        for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry;
             entry = CMSG_NXTHDR(&message, entry)) {
            if (entry->cmsg_level != IPPROTO_IPV6) {
                continue;
            }
            if (entry->cmsg_type == IPV6_HOPLIMIT && entry->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int hops = 0;
                std::memcpy(&hops, CMSG_DATA(entry), sizeof hops);
                AInfo.HopLimit = hops;
            } else if (entry->cmsg_type == IPV6_PKTINFO &&
                       entry->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo information{};
                std::memcpy(&information, CMSG_DATA(entry), sizeof information);
                char destination[INET6_ADDRSTRLEN] = {};
                inet_ntop(AF_INET6, &information.ipi6_addr, destination, sizeof destination);
                AInfo.DestinationAddress = destination;
            }
        }
        return length;
    }

    bool AttachFilter(TIdStackSocketHandle ASocket,
                      std::span<const TIdFilterInstruction> AProgram) override {
        if (Recall(ASocket).Helper) {
            return false; // the helper relays nothing but the answers
        }
        static_assert(sizeof(TIdFilterInstruction) == sizeof(sock_filter));
        std::vector<sock_filter> program(AProgram.size());
        for (std::size_t i = 0; i < AProgram.size(); ++i) {
            program[i] = {AProgram[i].Code, AProgram[i].JumpIfTrue, AProgram[i].JumpIfFalse,
                          AProgram[i].Value};
        }
        sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
        if (::setsockopt(static_cast<int>(ASocket), SOL_SOCKET, SO_ATTACH_FILTER, &attached,
                         sizeof attached) != 0) {
            return FailWithErrno() == 0;
        }
        return true;
    }

    std::optional<std::string> ResolveHostName(std::string_view AName,
                                               TIdIPVersion AIPVersion) override {
        addrinfo hints{};
        hints.ai_family = AIPVersion == TIdIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
        hints.ai_socktype = SOCK_RAW;
        addrinfo* answers = nullptr;
        const std::string name(AName);
        errno = 0;
        const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &answers);
        if (result != 0) {
            tLastError = ResolverErrorToSocketError(result, errno);
            return std::nullopt;
        }
        std::optional<std::string> address;
        for (const addrinfo* answer = answers; answer && !address; answer = answer->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            if (answer->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr, text,
                          sizeof text);
                address = text;
            } else if (answer->ai_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(answer->ai_addr)->sin6_addr,
                          text, sizeof text);
                address = text;
            }
        }
        ::freeaddrinfo(answers);
        if (!address) {
            tLastError = Id_WSANO_DATA;
        }
        return address;
    }

    void Close(TIdStackSocketHandle ASocket) override {
        if (Recall(ASocket).Helper) {
            Forget(ASocket);
            ::close(static_cast<int>(ASocket)); // the helper goes on serving the stack
            return;
        }
        Forget(ASocket);
        ::shutdown(static_cast<int>(ASocket), SHUT_WR);
        ::close(static_cast<int>(ASocket));
    }

    int LastError() const override { return tLastError; }

    std::uint32_t ProcessId() const override { return static_cast<std::uint32_t>(::getpid()); }

private:
    // A relayed datagram in the raw socket's form: IPv4 with its header, ICMPv6 without, its
    // hop limit and destination beside it. A late status is no datagram (length 0).
    static std::ptrdiff_t ReceiveFromHelper(const SocketRecord& ARecord,
                                            std::span<std::uint8_t> ABuffer,
                                            TIdDatagramInfo& AInfo) {
        TRawSocketHelper::Datagram datagram;
        int error = 0;
        AInfo = {};
        if (!ARecord.Helper->Receive(ABuffer, datagram, error)) {
            if (error != 0) {
                errno = error;
                return FailWithErrno();
            }
            return 0;
        }
        const bool ipv6 = ARecord.Family == AF_INET6;
        AInfo.SourceAddress = AddressText(ipv6 ? AF_INET6 : AF_INET, datagram.Source.data());
        if (ipv6) {
            AInfo.DestinationAddress = AddressText(AF_INET6, datagram.Destination.data());
            AInfo.HopLimit = datagram.HopLimit;
        }
        return static_cast<std::ptrdiff_t>(datagram.Length);
    }

    std::shared_ptr<TRawSocketHelper> SharedHelper(int& AError) {
        std::lock_guard lock(FHelperLock);
        if (!FHelper) {
            FHelper = TRawSocketHelper::Start(RawSocketHelperPath(), AError);
        }
        return FHelper;
    }
    void DropHelper(const std::shared_ptr<TRawSocketHelper>& AHelper) {
        std::lock_guard lock(FHelperLock);
        if (FHelper == AHelper) {
            FHelper.reset();
        }
    }

    void Remember(int AHandle, SocketRecord ARecord) {
        std::lock_guard lock(FRecordsLock);
        FRecords[AHandle] = std::move(ARecord);
    }
    void Forget(TIdStackSocketHandle AHandle) {
        std::lock_guard lock(FRecordsLock);
        FRecords.erase(AHandle);
    }
    SocketRecord Recall(TIdStackSocketHandle AHandle) const {
        std::lock_guard lock(FRecordsLock);
        const auto found = FRecords.find(AHandle);
        return found == FRecords.end() ? SocketRecord{} : found->second;
    }

    // One datagram of an ICMP datagram socket in the raw socket's form: an echo reply gets the
    // IPv4 header the raw socket would show in front of it; an error report from the error queue
    // is rebuilt as the ICMP message that carried it, its quoted request behind a quoted header.
    // Where the two ways can differ: IP options of the answer are not shown (the raw socket
    // shows them, and ReceivedBytes grows by their length); the header's identification is 0;
    // in a quoted IPv4 header the flags and fragment offset (bytes 14 and 15 of the report, read
    // where an echo keeps its sequence number) are the ones this socket sends with (don't
    // fragment, unless path MTU discovery is off), where the raw way shows the bytes as the
    // reporter quoted them, which differ only for a request the PC's kernel fragmented.
    std::ptrdiff_t ReceiveFromDatagramSocket(int AHandle, int AFamily,
                                             std::span<std::uint8_t> ABuffer,
                                             TIdDatagramInfo& AInfo) {
        const bool ipv6 = AFamily == AF_INET6;
        const std::size_t front = ipv6 ? 0 : 20;
        // An error report: the quoted request comes alone, with the report's fields beside it.
        std::vector<std::uint8_t> quoted(ABuffer.size() + 64);
        const auto report = Receive(AHandle, quoted, MSG_ERRQUEUE | MSG_DONTWAIT, AInfo);
        if (report.Length >= 0) {
            return RebuildReport(AHandle, AFamily, quoted, report, ABuffer, AInfo);
        }
        if (report.Error != EAGAIN) {
            errno = report.Error;
            return FailWithErrno();
        }
        std::vector<std::uint8_t> message(ABuffer.size() + 64);
        const auto answer = Receive(AHandle, message, MSG_DONTWAIT, AInfo);
        if (answer.Length < 0) {
            if (answer.Error == EAGAIN) {
                AInfo = {};
                return 0; // woken for an error that is already gone: nothing to judge
            }
            errno = answer.Error;
            return FailWithErrno();
        }
        const auto length = static_cast<std::size_t>(answer.Length);
        const std::size_t kept = std::min(length, message.size());
        if (!ipv6) {
            std::array<std::uint8_t, 20> header{};
            in_addr source{};
            inet_pton(AF_INET, AInfo.SourceAddress.c_str(), &source);
            WriteIPv4Header(header, front + length,
                            static_cast<std::uint8_t>(std::max(answer.Found.Ttl, 0)), 0, source,
                            answer.Found.Destination);
            std::copy_n(header.begin(), std::min(header.size(), ABuffer.size()), ABuffer.begin());
        }
        if (ABuffer.size() > front) {
            std::copy_n(message.begin(), std::min(kept, ABuffer.size() - front),
                        ABuffer.begin() + static_cast<std::ptrdiff_t>(front));
        }
        return static_cast<std::ptrdiff_t>(front + length);
    }

    struct Received {
        std::ptrdiff_t Length = -1;
        int Error = 0;
        Ancillary Found;
        sockaddr_storage Name{};
    };

    Received Receive(int AHandle, std::span<std::uint8_t> ABuffer, int AFlags,
                     TIdDatagramInfo& AInfo) {
        Received result;
        iovec area{ABuffer.data(), ABuffer.size()};
        alignas(cmsghdr) std::array<std::uint8_t, 512> control{};
        msghdr message{};
        message.msg_name = &result.Name;
        message.msg_namelen = sizeof result.Name;
        message.msg_iov = &area;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const auto length = ::recvmsg(AHandle, &message, AFlags | MSG_TRUNC);
        if (length < 0) {
            result.Error = errno;
            return result;
        }
        result.Length = length;
        result.Found = ReadAncillary(message);
        AInfo.DestinationAddress.clear();
        AInfo.HopLimit = result.Found.HopLimit;
        if (result.Name.ss_family == AF_INET) {
            AInfo.SourceAddress =
                AddressText(AF_INET, &reinterpret_cast<sockaddr_in*>(&result.Name)->sin_addr);
        } else if (result.Name.ss_family == AF_INET6) {
            AInfo.SourceAddress =
                AddressText(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&result.Name)->sin6_addr);
            if (result.Found.HasDestination) {
                AInfo.DestinationAddress = AddressText(AF_INET6, &result.Found.DestinationIPv6);
            }
        }
        return result;
    }

    std::ptrdiff_t RebuildReport(int AHandle, int AFamily, std::span<const std::uint8_t> AQuoted,
                                 const Received& AReport, std::span<std::uint8_t> ABuffer,
                                 TIdDatagramInfo& AInfo) {
        const sock_extended_err* error = &AReport.Found.Error;
        const bool ipv6 = AFamily == AF_INET6;
        const std::uint8_t origin = ipv6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP;
        if (!AReport.Found.HasError || error->ee_origin != origin) {
            // A local error (a send the kernel refused): no message reached the host, and the
            // raw way would have seen none.
            AInfo = {};
            return 0;
        }
        const auto quotedLength =
            std::min(static_cast<std::size_t>(AReport.Length), AQuoted.size());
        const std::size_t quotedHeader = ipv6 ? 40 : 20;
        const std::size_t front = ipv6 ? 0 : 20;
        std::vector<std::uint8_t> packet(front + 8 + quotedHeader + quotedLength, 0);
        const std::span<std::uint8_t> whole(packet);
        // The report's own 8 bytes: type, code, checksum, and what the kernel kept of the rest
        // (the next-hop MTU, the parameter problem's pointer).
        const std::span<std::uint8_t> icmp = whole.subspan(front);
        icmp[0] = error->ee_type;
        icmp[1] = error->ee_code;
        if (!ipv6 && error->ee_type == 12) {
            icmp[4] = static_cast<std::uint8_t>(error->ee_info);
        } else if (!ipv6) {
            PutBigEndian16(icmp, 6, error->ee_info);
        } else {
            PutBigEndian16(icmp, 4, error->ee_info >> 16);
            PutBigEndian16(icmp, 6, error->ee_info & 0xFFFF);
        }
        std::copy_n(AQuoted.begin(), quotedLength,
                    icmp.begin() + static_cast<std::ptrdiff_t>(8 + quotedHeader));
        const std::span<std::uint8_t> inner = icmp.subspan(8, quotedHeader);
        if (ipv6) {
            const auto* destination = reinterpret_cast<const sockaddr_in6*>(&AReport.Name);
            const auto* offender = reinterpret_cast<const sockaddr_in6*>(&AReport.Found.Offender);
            int hops = 64;
            socklen_t size = sizeof hops;
            ::getsockopt(AHandle, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, &size);
            inner[0] = 0x60;
            PutBigEndian16(inner, 4, quotedLength);
            inner[6] = IPPROTO_ICMPV6;
            inner[7] = static_cast<std::uint8_t>(hops);
            std::memcpy(inner.data() + 8, &AReport.Found.DestinationIPv6, 16);
            std::memcpy(inner.data() + 24, &destination->sin6_addr, 16);
            AInfo.SourceAddress = AddressText(AF_INET6, &offender->sin6_addr);
        } else {
            const auto* destination = reinterpret_cast<const sockaddr_in*>(&AReport.Name);
            const auto* offender = reinterpret_cast<const sockaddr_in*>(&AReport.Found.Offender);
            int ttl = 64;
            int discovery = IP_PMTUDISC_WANT;
            socklen_t size = sizeof ttl;
            ::getsockopt(AHandle, IPPROTO_IP, IP_TTL, &ttl, &size);
            size = sizeof discovery;
            ::getsockopt(AHandle, IPPROTO_IP, IP_MTU_DISCOVER, &discovery, &size);
            const std::uint16_t flags = discovery == IP_PMTUDISC_DONT ? 0 : 0x4000;
            WriteIPv4Header(inner.first<20>(), 20 + quotedLength, static_cast<std::uint8_t>(ttl),
                            flags, AReport.Found.Destination, destination->sin_addr);
            WriteIPv4Header(whole.first<20>(), packet.size(),
                            static_cast<std::uint8_t>(std::max(AReport.Found.Ttl, 0)), 0,
                            offender->sin_addr, AReport.Found.Destination);
            AInfo.SourceAddress = AddressText(AF_INET, &offender->sin_addr);
        }
        const std::uint16_t checksum = HeaderChecksum(icmp);
        if (!ipv6) {
            PutBigEndian16(icmp, 2, checksum);
        }
        std::copy_n(packet.begin(), std::min(packet.size(), ABuffer.size()), ABuffer.begin());
        return static_cast<std::ptrdiff_t>(packet.size());
    }

    std::vector<TIdSocketWay> FWays;
    std::mutex FHelperLock;
    std::shared_ptr<TRawSocketHelper> FHelper;
    mutable std::mutex FRecordsLock;
    std::map<TIdStackSocketHandle, SocketRecord> FRecords;
};

} // namespace

std::shared_ptr<TIdStack> MakePosixStack() {
    return MakePosixStack({TIdSocketWay::IcmpDatagram, TIdSocketWay::Raw, TIdSocketWay::Helper});
}

std::shared_ptr<TIdStack> MakePosixStack(std::vector<TIdSocketWay> AWays) {
    return std::make_shared<TIdPosixStack>(std::move(AWays));
}

} // namespace routerkeeper::net
