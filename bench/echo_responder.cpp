// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// A slow router: answers ICMP echo requests after a delay of about 20 ms (uniform within
// +-jitter), one at a time, for a bounded time. Runs in the router's namespace with the kernel's
// own echo replies turned off.
//
//   echo_responder [--seconds 120] [--delay-ms 20] [--jitter-ms 5] [--max-replies 20000]
//                  [--same-delay-for 1]
//
// With --same-delay-for N each drawn delay serves N requests in a row, so two tools that ping
// in turn meet the same delay and their difference shows only their own overhead.

#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

int main(int argc, char* argv[]) {
    const long seconds = bench::OptionNumber(argc, argv, "--seconds", 120);
    const long delayMs = bench::OptionNumber(argc, argv, "--delay-ms", 20);
    const long jitterMs = bench::OptionNumber(argc, argv, "--jitter-ms", 5);
    const long maxReplies = bench::OptionNumber(argc, argv, "--max-replies", 20000);
    const long sameDelayFor = std::max(1L, bench::OptionNumber(argc, argv, "--same-delay-for", 1));

    const int handle = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (handle < 0) {
        std::perror("echo_responder: socket");
        return 2;
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delayUs((delayMs - jitterMs) * 1000,
                                                (delayMs + jitterMs) * 1000);
    const auto start = std::chrono::steady_clock::now();
    long replies = 0;
    std::chrono::microseconds delay{0};
    std::vector<std::uint8_t> buffer(70000);
    while (replies < maxReplies && bench::SecondsSince(start) < static_cast<double>(seconds)) {
        pollfd watched{handle, POLLIN, 0};
        if (poll(&watched, 1, 200) <= 0) {
            continue;
        }
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        const auto received = recvfrom(handle, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (received < 28) {
            continue;
        }
        const std::size_t headerBytes = static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
        if (static_cast<std::size_t>(received) < headerBytes + 8 || buffer[headerBytes] != 8) {
            continue; // only echo requests get an answer
        }
        // The echo reply is the request's ICMP message with its type changed.
        std::span<std::uint8_t> reply(buffer.data() + headerBytes,
                                      static_cast<std::size_t>(received) - headerBytes);
        reply[0] = 0;
        bench::WriteIcmpChecksum(reply);
        if (replies % sameDelayFor == 0) {
            delay = std::chrono::microseconds(delayUs(random));
        }
        std::this_thread::sleep_for(delay);
        sendto(handle, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&source),
               sourceLength);
        ++replies;
    }
    close(handle);
    std::fprintf(stderr, "echo_responder: %ld replies\n", replies);
    return 0;
}
