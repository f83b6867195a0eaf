// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The helper's request loop under libFuzzer: the input is cut into messages (a length byte, then
// that many bytes), which arrive on a real SOCK_SEQPACKET pair. Every message must get exactly one
// status, with the parser's refusal for a message that is no request, never a descriptor, and no
// descriptor may be left open. Unix datagram sockets stand in for the raw sockets (or none is
// open): nothing reaches any network, and no privilege is needed.

#include "RawSocketProtocol.h"
#include "RawSocketService.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace routerkeeper::rawsocket;

namespace {

int NextDescriptor() {
    const int handle = ::dup(STDIN_FILENO);
    ::close(handle);
    return handle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize == 0)
        return 0;
    const bool noSockets = (AData[0] & 1) != 0;
    std::vector<std::vector<std::uint8_t>> messages;
    for (std::size_t at = 1; at < ASize && messages.size() < 32;) {
        const std::size_t length = std::min<std::size_t>(AData[at], ASize - at - 1);
        messages.emplace_back(AData + at + 1, AData + at + 1 + length);
        at += 1 + length;
    }
    const int firstFree = NextDescriptor();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    RawSockets sockets{-1, -1, EPERM, EAFNOSUPPORT};
    int standIns[2] = {-1, -1};
    if (!noSockets && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, standIns) == 0) {
        sockets = {standIns[0], standIns[1], 0, 0};
    }
    std::size_t sent = 0;
    for (const auto& message : messages) {
        // An empty message reads as the caller's end: nothing after it is served.
        ::send(pair[0], message.data(), message.size(), MSG_NOSIGNAL);
        if (message.empty())
            break;
        ++sent;
    }
    ::shutdown(pair[0], SHUT_WR);
    if (Serve(pair[1], sockets, 0x4242) != 0)
        __builtin_trap();
    ::close(pair[1]);
    for (const int standIn : standIns) {
        if (standIn >= 0)
            ::close(standIn);
    }

    for (std::size_t i = 0; i < sent; ++i) {
        std::uint8_t reply[kStatusSize + 1];
        iovec part{reply, sizeof reply};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(pair[0], &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got != static_cast<ssize_t>(kStatusSize) || header.msg_controllen != 0)
            __builtin_trap(); // no status, or something beside it
        const auto status = ParseHelperMessage(std::span<const std::uint8_t>(reply, kStatusSize));
        if (!status || status->What != HelperMessage::Kind::Status)
            __builtin_trap();
        const RequestCheck check = ParseRequest(messages[i]);
        if (check.Wanted) {
            // Nothing can be sent through a stand-in: the request fails, never silently.
            if (status->Error == 0)
                __builtin_trap();
        } else if (status->Error != check.Error) {
            __builtin_trap();
        }
    }
    std::uint8_t extra[16];
    if (::recv(pair[0], extra, sizeof extra, MSG_DONTWAIT) > 0)
        __builtin_trap(); // more replies than requests
    ::close(pair[0]);
    if (NextDescriptor() != firstFree)
        __builtin_trap(); // a descriptor was left open
    return 0;
}
