// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RawSocketService.h"

#include "RawSocketProtocol.h"

#include "MonotonicClock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <vector>

namespace routerkeeper::rawsocket {

namespace {

bool SendMessage(int AChannel, std::span<const std::uint8_t> AMessage) {
    for (;;) {
        // MSG_NOSIGNAL: a caller that is gone ends the loop, not the process by SIGPIPE.
        const ssize_t sent = ::send(AChannel, AMessage.data(), AMessage.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(AMessage.size())) {
            return true;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// RFC 1071, the checksum of an ICMP message with its checksum field at 0.
std::uint16_t Checksum(std::span<const std::uint8_t> ABytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < ABytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>((ABytes[i] << 8) | ABytes[i + 1]);
    }
    if (ABytes.size() % 2 != 0) {
        sum += static_cast<std::uint32_t>(ABytes.back() << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Everything queued on the socket before this request belongs to no request of this caller.
void Drain(int ASocket) {
    std::uint8_t discard[1];
    while (::recv(ASocket, discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

struct Exchange {
    bool Active = false;
    int IPVersion = 4;
    int Socket = -1;
    Address Destination{};
    std::vector<std::uint8_t> Sent;
    std::int64_t DeadlineMs = 0;
};

// Sends the checked request; the error number, or 0.
int Send(const Request& ARequest, const RawSockets& ASockets, std::uint16_t AIdentifier,
         Exchange& AExchange) {
    const bool ipv6 = ARequest.IPVersion == 6;
    const int socket = ipv6 ? ASockets.IPv6 : ASockets.IPv4;
    if (socket < 0) {
        return ipv6 ? ASockets.IPv6Error : ASockets.IPv4Error;
    }
    AExchange.Sent.assign(ARequest.Echo.begin(), ARequest.Echo.end());
    auto& echo = AExchange.Sent;
    echo[4] = static_cast<std::uint8_t>(AIdentifier);
    echo[5] = static_cast<std::uint8_t>(AIdentifier >> 8);
    echo[2] = echo[3] = 0;
    // The kernel computes the ICMPv6 checksum itself (it covers addresses it chooses).
    if (!ipv6) {
        const std::uint16_t checksum = Checksum(echo);
        echo[2] = static_cast<std::uint8_t>(checksum >> 8);
        echo[3] = static_cast<std::uint8_t>(checksum);
    }
    Drain(socket);
    const int ttl = ARequest.Ttl;
    sockaddr_storage target{};
    socklen_t length = 0;
    int result = 0;
    if (ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&target);
        address->sin6_family = AF_INET6;
        std::memcpy(&address->sin6_addr, ARequest.Destination.data(), 16);
        length = sizeof(sockaddr_in6);
        result = ::setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&target);
        address->sin_family = AF_INET;
        std::memcpy(&address->sin_addr, ARequest.Destination.data(), 4);
        length = sizeof(sockaddr_in);
        result = ::setsockopt(socket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    }
    if (result != 0) {
        return errno;
    }
    ssize_t sent = -1;
    do {
        sent = ::sendto(socket, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&target),
                        length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return errno;
    }
    AExchange.Active = true;
    AExchange.IPVersion = ARequest.IPVersion;
    AExchange.Socket = socket;
    AExchange.Destination = ARequest.Destination;
    AExchange.DeadlineMs = base::monotonicMilliseconds() + ARequest.WaitMs;
    return 0;
}

// Reads one datagram of the exchange's socket and relays it when it answers the request; false
// when the channel failed.
bool Relay(int AChannel, const Exchange& AExchange, std::vector<std::uint8_t>& ABuffer) {
    const std::span<std::uint8_t> room = std::span(ABuffer).subspan(kDatagramHeaderSize);
    sockaddr_storage source{};
    iovec area{room.data(), room.size()};
    alignas(cmsghdr)
        std::uint8_t control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &area;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(AExchange.Socket, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0 || static_cast<std::size_t>(received) > room.size()) {
        return true; // nothing there, or longer than any answer: not relayed
    }
    Address from{};
    Address to{};
    int hopLimit = 0;
    if (source.ss_family == AF_INET6) {
        std::memcpy(from.data(), &reinterpret_cast<sockaddr_in6*>(&source)->sin6_addr, 16);
        for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry;
             entry = CMSG_NXTHDR(&message, entry)) {
            if (entry->cmsg_level != IPPROTO_IPV6) {
                continue;
            }
            if (entry->cmsg_type == IPV6_HOPLIMIT && entry->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(&hopLimit, CMSG_DATA(entry), sizeof hopLimit);
            } else if (entry->cmsg_type == IPV6_PKTINFO &&
                       entry->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
                in6_pktinfo information{};
                std::memcpy(&information, CMSG_DATA(entry), sizeof information);
                std::memcpy(to.data(), &information.ipi6_addr, 16);
            }
        }
    } else if (source.ss_family == AF_INET) {
        std::memcpy(from.data(), &reinterpret_cast<sockaddr_in*>(&source)->sin_addr, 4);
    }
    const auto datagram = room.first(static_cast<std::size_t>(received));
    if (!AnswersRequest(AExchange.IPVersion, datagram, from, AExchange.Sent,
                        AExchange.Destination)) {
        return true;
    }
    EncodeDatagramHeader(std::span(ABuffer).first<kDatagramHeaderSize>(),
                         static_cast<std::uint8_t>(std::clamp(hopLimit, 0, 255)), from, to);
    return SendMessage(AChannel, std::span(ABuffer).first(kDatagramHeaderSize + datagram.size()));
}

} // namespace

int Serve(int AChannel, const RawSockets& ASockets, std::uint16_t AIdentifier) {
    // One byte more than the largest request: a longer message is then seen as such, and
    // MSG_TRUNC reports the length of one that is longer still.
    std::vector<std::uint8_t> request(kLargestRequest + 1);
    std::vector<std::uint8_t> datagram(kDatagramHeaderSize + kLargestDatagram);
    Exchange exchange;
    for (;;) {
        int timeoutMs = -1;
        if (exchange.Active) {
            timeoutMs = static_cast<int>(
                std::max<std::int64_t>(exchange.DeadlineMs - base::monotonicMilliseconds(), 0));
        }
        pollfd watched[2] = {{AChannel, POLLIN, 0}, {exchange.Socket, POLLIN, 0}};
        const int ready = ::poll(watched, exchange.Active ? 2 : 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (exchange.Active && watched[1].revents != 0) {
            if (!Relay(AChannel, exchange, datagram)) {
                return errno == EPIPE || errno == ECONNRESET ? 0 : 1;
            }
        }
        if (exchange.Active && base::monotonicMilliseconds() >= exchange.DeadlineMs) {
            exchange.Active = false;
        }
        if (watched[0].revents == 0) {
            continue;
        }
        // No control buffer: descriptors a caller sends along are discarded by the kernel and
        // never become ours.
        const ssize_t received =
            ::recv(AChannel, request.data(), request.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (received == 0) {
            return 0;
        }
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            // A caller that closes before reading what was sent to it leaves ECONNRESET, not the
            // end of the stream: it is gone all the same.
            return errno == ECONNRESET ? 0 : 1;
        }
        // Any request, good or not, ends the exchange before it.
        exchange.Active = false;
        const auto length = std::min(static_cast<std::size_t>(received), request.size());
        const RequestCheck check = ParseRequest(std::span(request).first(length));
        int error = check.Error;
        if (check.Wanted) {
            error = Send(*check.Wanted, ASockets, AIdentifier, exchange);
        }
        if (!SendMessage(AChannel, EncodeStatus(error))) {
            return errno == EPIPE || errno == ECONNRESET ? 0 : 1;
        }
    }
}

} // namespace routerkeeper::rawsocket
