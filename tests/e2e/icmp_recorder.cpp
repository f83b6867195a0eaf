// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Logs every ICMP echo request and echo reply that reaches the network namespace it runs in, one
// line per packet, so the end-to-end scenario can judge the keeper from outside the program.
//
//   icmp_recorder SECONDS
//
// Each line: t=<wall clock, s.us> type= code= src= dst= len=<IP datagram> ttl= id= seq= data=
// The echo identifier and sequence number are shown as the keeper writes them, least
// significant byte first, together with the raw network-order values (nid=, nseq=).
// It stops by itself after SECONDS, or earlier on SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The kernel's receive time stamp when it gave one, else the wall clock now.
timeval receiveTime(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_TIMESTAMP) {
            timeval stamp{};
            std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
            return stamp;
        }
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

std::string printablePrefix(const unsigned char* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && bytes[i] != 0; ++i)
        text += (bytes[i] > 32 && bytes[i] < 127) ? static_cast<char>(bytes[i]) : '.';
    return text.empty() ? "-" : text;
}

unsigned littleEndian16(const unsigned char* bytes) {
    return static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8U);
}

unsigned networkOrder16(const unsigned char* bytes) {
    return (static_cast<unsigned>(bytes[0]) << 8U) | static_cast<unsigned>(bytes[1]);
}

void logPacket(const timeval& when, const unsigned char* packet, std::size_t length) {
    if (length < 20)
        return;
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0FU) * 4U;
    if (headerLength < 20 || length < headerLength + 8)
        return;
    const unsigned char* icmp = packet + headerLength;
    const unsigned type = icmp[0];
    if (type != 0 && type != 8)
        return;
    std::array<char, INET_ADDRSTRLEN> source{};
    std::array<char, INET_ADDRSTRLEN> destination{};
    inet_ntop(AF_INET, packet + 12, source.data(), source.size());
    inet_ntop(AF_INET, packet + 16, destination.data(), destination.size());
    // The keeper's payload text starts after its 4-byte time stamp.
    const std::size_t afterHeader = length - headerLength - 8;
    const std::size_t textLength = afterHeader > 4 ? std::min<std::size_t>(afterHeader - 4, 4) : 0;
    std::printf("t=%lld.%06ld type=%u code=%u src=%s dst=%s len=%u ttl=%u id=%u seq=%u nid=%u "
                "nseq=%u data=%s\n",
                static_cast<long long>(when.tv_sec), static_cast<long>(when.tv_usec), type,
                static_cast<unsigned>(icmp[1]), source.data(), destination.data(),
                networkOrder16(packet + 2), static_cast<unsigned>(packet[8]),
                littleEndian16(icmp + 4), littleEndian16(icmp + 6), networkOrder16(icmp + 4),
                networkOrder16(icmp + 6), printablePrefix(icmp + 12, textLength).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const double lifetime = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(lifetime > 0) || lifetime > 86400) {
        std::fprintf(stderr, "icmp_recorder: SECONDS must be a number between 0 and 86400\n");
        return 2;
    }

    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    const int socketFd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (socketFd < 0) {
        std::fprintf(stderr, "icmp_recorder: raw ICMP socket: %s\n", std::strerror(errno));
        return 1;
    }
    const int on = 1;
    setsockopt(socketFd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    std::fprintf(stderr, "icmp_recorder: listening\n");

    const double deadline = monotonicSeconds() + lifetime;
    std::array<unsigned char, 65536> packet{};
    std::array<unsigned char, 256> control{};
    while (stopRequested == 0) {
        const double remaining = deadline - monotonicSeconds();
        if (remaining <= 0)
            break;
        pollfd readable{socketFd, POLLIN, 0};
        const int waitMs = remaining > 0.5 ? 500 : static_cast<int>(remaining * 1000) + 1;
        const int ready = poll(&readable, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "icmp_recorder: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (ready <= 0)
            continue;
        iovec buffer{packet.data(), packet.size()};
        msghdr message{};
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t received = recvmsg(socketFd, &message, 0);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "icmp_recorder: recvmsg: %s\n", std::strerror(errno));
            return 1;
        }
        logPacket(receiveTime(message), packet.data(), static_cast<std::size_t>(received));
    }
    close(socketFd);
    return 0;
}
