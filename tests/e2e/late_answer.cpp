// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// A router on a slow path, for one check of the end-to-end scenario: it waits for one ICMP echo
// request, sends the requester a foreign "fragmentation needed" report of 576 bytes (about some
// other connection, longer than the keeper's reply buffer), and answers the request only after
// a delay. Runs in the router's namespace with the kernel's own echo replies turned off.
//
//   late_answer SECONDS DELAY_MS
//
// Stops after the one answer, or after SECONDS without a request.

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void WriteChecksum(std::span<std::uint8_t> AIcmp) {
    AIcmp[2] = AIcmp[3] = 0;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < AIcmp.size(); i += 2) {
        const std::uint32_t high = AIcmp[i];
        const std::uint32_t low = i + 1 < AIcmp.size() ? AIcmp[i + 1] : 0;
        sum += (high << 8) | low;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum);
    AIcmp[2] = static_cast<std::uint8_t>(checksum >> 8);
    AIcmp[3] = static_cast<std::uint8_t>(checksum);
}

// Type 3 code 4 with a next-hop MTU of 1400, quoting a TCP segment the requester sent to
// 10.20.30.40 (with "don't fragment", as path MTU discovery sends it) and that segment's data.
std::vector<std::uint8_t> FragmentationNeeded(in_addr ARequester) {
    std::vector<std::uint8_t> icmp(576 - 20, 0x42);
    icmp[0] = 3;
    icmp[1] = 4;
    icmp[4] = icmp[5] = 0;
    icmp[6] = 1400 >> 8;
    icmp[7] = 1400 & 0xFF;
    std::uint8_t* quoted = icmp.data() + 8;
    std::memset(quoted, 0, 20);
    quoted[0] = 0x45;
    quoted[2] = 1500 >> 8;
    quoted[3] = 1500 & 0xFF;
    quoted[6] = 0x40; // don't fragment
    quoted[8] = 64;
    quoted[9] = IPPROTO_TCP;
    std::memcpy(quoted + 12, &ARequester, 4);
    const std::uint8_t elsewhere[4] = {10, 20, 30, 40};
    std::memcpy(quoted + 16, elsewhere, 4);
    WriteChecksum(icmp);
    return icmp;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: late_answer SECONDS DELAY_MS\n");
        return 2;
    }
    const long seconds = std::strtol(argv[1], nullptr, 10);
    const long delayMs = std::strtol(argv[2], nullptr, 10);
    const int handle = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (handle < 0) {
        std::perror("late_answer: socket");
        return 2;
    }
    std::fprintf(stderr, "late_answer: listening\n");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(70000);
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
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
            continue;
        }
        std::vector<std::uint8_t> reply(buffer.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                                        buffer.begin() + received);
        reply[0] = 0;
        WriteChecksum(reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs / 8));
        const auto foreign = FragmentationNeeded(source.sin_addr);
        sendto(handle, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&source),
               sourceLength);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs - delayMs / 8));
        sendto(handle, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&source),
               sourceLength);
        std::fprintf(stderr, "late_answer: sent a %zu-byte foreign report, then the answer\n",
                     foreign.size() + 20);
        close(handle);
        return 0;
    }
    close(handle);
    std::fprintf(stderr, "late_answer: no request came\n");
    return 1;
}
