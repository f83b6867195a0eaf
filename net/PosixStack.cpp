// The socket layer on Linux: BSD sockets, with errno turned into the error table's codes.

#include "IdClock.h"
#include "IdStack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace routerkeeper::net {

int ResolverErrorToSocketError(int AResolverError, int AErrno) {
    switch (AResolverError) {
    // The name does not exist (NXDOMAIN, or in no source of nsswitch): "Host not found.".
    case EAI_NONAME:
        return 11001;
#ifdef EAI_NODATA
    // The name exists but has no address of the family asked for: Winsock's "no data" code.
    case EAI_NODATA:
        return 11004;
#endif
    case EAI_ADDRFAMILY:
        return 11004;
    // No answer now (no name server reachable, a time-out): Winsock's "try again" code.
    case EAI_AGAIN:
        return 11002;
    // The name server refused or failed for good: Winsock's non-recoverable error.
    case EAI_FAIL:
        return 11003;
    case EAI_MEMORY:
        return 10055;
    case EAI_FAMILY:
        return 10047;
    case EAI_SOCKTYPE:
        return 10044;
    case EAI_SERVICE:
    case EAI_BADFLAGS:
        return 10022;
    case EAI_SYSTEM:
        return ErrnoToSocketError(AErrno);
    default:
        return 11003;
    }
}

namespace {

thread_local int tLastError = 0;

int FailWithErrno() {
    tLastError = ErrnoToSocketError(errno);
    return -1;
}

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class TIdPosixStack final : public TIdStack {
public:
    TIdStackSocketHandle NewRawSocket(TIdIPVersion AIPVersion, int AProtocol) override {
        const int family = AIPVersion == TIdIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
        const int handle = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, AProtocol);
        if (handle < 0) {
            FailWithErrno();
            return Id_INVALID_SOCKET;
        }
        return handle;
    }

    bool SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOption AOption,
                         std::int32_t AValue) override {
        const int value = AValue;
        const bool ipv6 = AOption == TIdSocketOption::Ipv6UnicastHops;
        const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
        const int name = ipv6 ? IPV6_UNICAST_HOPS : IP_TTL;
        if (::setsockopt(static_cast<int>(ASocket), level, name, &value, sizeof value) != 0) {
            return FailWithErrno() == 0;
        }
        return true;
    }

    std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                          const std::array<std::uint8_t, 4>& AAddress,
                          std::uint16_t APort) override {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(APort);
        std::memcpy(&target.sin_addr, AAddress.data(), 4);
        const auto sent = ::sendto(static_cast<int>(ASocket), ABuffer.data(), ABuffer.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&target), sizeof target);
        if (sent < 0) {
            return FailWithErrno();
        }
        return sent;
    }

    int WaitReadable(TIdStackSocketHandle ASocket, std::int32_t ATimeoutMs) override {
        // A signal that interrupts poll() is no reason to cut the wait short: wait on for what
        // is left, measured on the monotonic clock.
        std::int64_t remaining = std::max<std::int32_t>(ATimeoutMs, 0);
        const std::int64_t deadlineNs = MonotonicNs() + remaining * 1'000'000;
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
            remaining =
                std::max<std::int64_t>((deadlineNs - MonotonicNs() + 999'999) / 1'000'000, 0);
        }
    }

    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket, std::span<std::uint8_t> ABuffer,
                               std::string& ASourceAddress) override {
        sockaddr_storage source{};
        socklen_t sourceLength = sizeof source;
        // MSG_TRUNC makes the kernel give the datagram's real length, so the caller can tell a
        // datagram that did not fit from one that filled the buffer exactly.
        const auto length =
            ::recvfrom(static_cast<int>(ASocket), ABuffer.data(), ABuffer.size(), MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&source), &sourceLength);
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
        ASourceAddress = text;
        return length;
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

std::uint32_t TIdMonotonicClock::Ticks() {
    return static_cast<std::uint32_t>(routerkeeper::net::MonotonicMs());
}

std::uint64_t TIdMonotonicClock::Microseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

namespace {
std::mutex gDefaultClockLock;
std::shared_ptr<TIdClock> gDefaultClock;
} // namespace

std::shared_ptr<TIdClock> DefaultClock() {
    std::lock_guard lock(gDefaultClockLock);
    if (!gDefaultClock) {
        gDefaultClock = std::make_shared<TIdMonotonicClock>();
    }
    return gDefaultClock;
}

void SetDefaultClock(std::shared_ptr<TIdClock> AClock) {
    std::lock_guard lock(gDefaultClockLock);
    gDefaultClock = std::move(AClock);
}
