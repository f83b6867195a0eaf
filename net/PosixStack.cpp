// The socket layer on Linux: BSD sockets, with errno turned into the error table's codes.

#include "IdClock.h"
#include "IdStack.h"
#include "RawSocketBroker.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/filter.h>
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
// each. Winsock numbered the BSD socket errors 10000 + their BSD value and the resolver's
// outcomes from 11001; a Linux value is mapped to the Winsock code of the same meaning ("BSD
// twin": the very same BSD error under Winsock's number).
constexpr std::array<PlatformErrorMapping, 52> kPlatformErrors{{
    {Errno, EINTR, 10004},             // a signal ended the call: the same word in both worlds
    {Errno, EBADF, 10009},             // the handle is no open descriptor: "Bad file number."
    {Errno, EPERM, 10013},             // socket(SOCK_RAW) without CAP_NET_RAW: not allowed
    {Errno, EACCES, 10013},            // the same refusal as told by a security module
    {Errno, EFAULT, 10014},            // a buffer outside the address space
    {Errno, EINVAL, 10022},            // a bad argument to the call
    {Errno, EMFILE, 10024},            // the process ran out of descriptors
    {Errno, ENFILE, 10024},            // the system ran out: to the caller the same shortage
    {Errno, EAGAIN, 10035},            // (= EWOULDBLOCK) a non-blocking call had nothing to do
    {Errno, EINPROGRESS, 10036},       // BSD twin
    {Errno, EALREADY, 10037},          // BSD twin
    {Errno, ENOTSOCK, 10038},          // a descriptor that is no socket
    {Errno, EDESTADDRREQ, 10039},      // BSD twin
    {Errno, EMSGSIZE, 10040},          // a datagram above the socket's or path's limit
    {Errno, EPROTOTYPE, 10041},        // BSD twin
    {Errno, ENOPROTOOPT, 10042},       // setsockopt() of an option the level does not know
    {Errno, EPROTONOSUPPORT, 10043},   // a protocol number the family does not carry
    {Errno, ESOCKTNOSUPPORT, 10044},   // BSD twin
    {Errno, EOPNOTSUPP, 10045},        // (= ENOTSUP) the socket type cannot do this
    {Errno, EPFNOSUPPORT, 10046},      // BSD twin
    {Errno, EAFNOSUPPORT, 10047},      // an address family the kernel was built without
    {Errno, EADDRINUSE, 10048},        // BSD twin
    {Errno, EADDRNOTAVAIL, 10049},     // no local interface has the address
    {Errno, ENETDOWN, 10050},          // the interface of the route is down
    {Errno, ENETUNREACH, 10051},       // no route at all towards the destination
    {Errno, ENETRESET, 10052},         // BSD twin
    {Errno, ECONNABORTED, 10053},      // BSD twin
    {Errno, ECONNRESET, 10054},        // BSD twin
    {Errno, ENOBUFS, 10055},           // the socket's send queue or the kernel's buffers are full
    {Errno, ENOMEM, 10055},            // no memory for buffers: the same shortage to the caller
    {Errno, EISCONN, 10056},           // BSD twin
    {Errno, ENOTCONN, 10057},          // BSD twin
    {Errno, ESHUTDOWN, 10058},         // sending after shutdown(SHUT_WR)
    {Errno, EPIPE, 10058},             // Linux's word for a send on a shut-down socket
    {Errno, ETOOMANYREFS, 10059},      // BSD twin
    {Errno, ETIMEDOUT, 10060},         // BSD twin
    {Errno, ECONNREFUSED, 10061},      // BSD twin
    {Errno, ELOOP, 10062},             // BSD twin
    {Errno, ENAMETOOLONG, 10063},      // BSD twin
    {Errno, EHOSTDOWN, 10064},         // BSD twin
    {Errno, EHOSTUNREACH, 10065},      // a neighbour that never answered ARP, on the next send
    {Errno, ENOTEMPTY, 10066},         // BSD twin
    {Resolver, EAI_NONAME, 11001},     // NXDOMAIN, or in no source of nsswitch: "Host not found."
    {Resolver, EAI_AGAIN, 11002},      // no name server answered now: Winsock's "try again"
    {Resolver, EAI_FAIL, 11003},       // the name server failed for good: "non-recoverable"
    {Resolver, EAI_NODATA, 11004},     // the name exists without an address: Winsock's "no data"
    {Resolver, EAI_ADDRFAMILY, 11004}, // no address of the family asked for: also "no data"
    {Resolver, EAI_MEMORY, 10055},     // the resolver ran out of memory
    {Resolver, EAI_FAMILY, 10047},     // a family the resolver does not know
    {Resolver, EAI_SOCKTYPE, 10044},   // a socket type the resolver does not know
    {Resolver, EAI_SERVICE, 10022},    // a bad argument (no service is ever asked for)
    {Resolver, EAI_BADFLAGS, 10022},   // a bad argument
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

// An errno without a Winsock twin is passed on as it is: it stays below 10000, so it cannot be
// mistaken for a code of the table, and its message simply has no text.
int ErrnoToSocketError(int AErrno) {
    return LookUp(Errno, AErrno, AErrno);
}

// EAI_SYSTEM carries its reason in errno; any other failure of the resolver is treated as one
// that trying again will not mend.
int ResolverErrorToSocketError(int AResolverError, int AErrno) {
    if (AResolverError == EAI_SYSTEM) {
        return ErrnoToSocketError(AErrno);
    }
    return LookUp(Resolver, AResolverError, 11003);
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

class TIdPosixStack final : public TIdStack {
public:
    TIdStackSocketHandle NewRawSocket(TIdIPVersion AIPVersion, int AProtocol) override {
        const int family = AIPVersion == TIdIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
        const int handle = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, AProtocol);
        if (handle >= 0) {
            return handle;
        }
        if (errno != EPERM && errno != EACCES) {
            FailWithErrno();
            return Id_INVALID_SOCKET;
        }
        // No right of our own: the one helper that holds it opens the socket for us.
        const TRawSocketOpen opened = DefaultRawSocketBroker().Open(family, AProtocol);
        if (opened.Handle < 0) {
            errno = opened.Error;
            FailWithErrno();
            return Id_INVALID_SOCKET;
        }
        return opened.Handle;
    }

    bool SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOption AOption,
                         std::int32_t AValue) override {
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

    std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                          const std::array<std::uint8_t, 4>& AAddress,
                          std::uint16_t APort) override {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(APort);
        std::memcpy(&target.sin_addr, AAddress.data(), 4);
        return SendDatagram(ASocket, ABuffer, target);
    }

    std::ptrdiff_t SendToIPv6(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                              const std::array<std::uint8_t, 16>& AAddress,
                              std::uint16_t APort) override {
        // The port field of a raw IPv6 socket's address names the protocol and must be 0 or
        // the socket's own protocol; the ICMPv6 checksum is the kernel's (see the probe).
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(APort);
        std::memcpy(&target.sin6_addr, AAddress.data(), 16);
        return SendDatagram(ASocket, ABuffer, target);
    }

    int WaitReadableUntil(TIdStackSocketHandle ASocket, std::uint64_t ADeadlineUs) override {
        const std::int64_t nowNs = MonotonicNanoseconds();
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
        const std::int64_t deadlineNs = MonotonicNanoseconds() + remaining * 1'000'000;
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
                (deadlineNs - MonotonicNanoseconds() + 999'999) / 1'000'000, 0);
        }
    }

    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket, std::span<std::uint8_t> ABuffer,
                               TIdDatagramInfo& AInfo) override {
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
            tLastError = 11004;
        }
        return address;
    }

    void Close(TIdStackSocketHandle ASocket) override {
        ::shutdown(static_cast<int>(ASocket), SHUT_WR);
        ::close(static_cast<int>(ASocket));
    }

    int LastError() const override { return tLastError; }

    std::uint32_t ProcessId() const override { return static_cast<std::uint32_t>(::getpid()); }
};

} // namespace

std::shared_ptr<TIdStack> MakePosixStack() {
    return std::make_shared<TIdPosixStack>();
}

} // namespace routerkeeper::net
