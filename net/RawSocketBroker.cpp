// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RawSocketBroker.h"

#include "helper/RawSocketProtocol.h"

#include "HelperProgram.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace routerkeeper::net {

namespace {

constexpr int kReplyTimeoutMs = 5000;

// Waits for a message of the helper; false when none came in time or the channel broke.
bool WaitForMessage(int AChannel) {
    pollfd watched{AChannel, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, kReplyTimeoutMs);
        if (ready > 0) {
            return (watched.revents & POLLIN) != 0;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Reads one message into ABuffer; its length, or -1. Anything that travels beside it (a
// descriptor above all) makes it no message of the helper: descriptors are closed, and -1.
ssize_t ReadMessage(int AChannel, std::span<std::uint8_t> ABuffer) {
    iovec part{ABuffer.data(), ABuffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received = -1;
    do {
        received = ::recvmsg(AChannel, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    bool extra = (header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
    if (received >= 0) {
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
            extra = true;
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
                ::close(descriptor);
            }
        }
    }
    if (received >= 0 && extra) {
        errno = EACCES;
        return -1;
    }
    return received;
}

} // namespace

std::unique_ptr<TRawSocketHelper> TRawSocketHelper::Start(const std::string& APath, int& AError) {
    AError = EACCES;
    if (APath.empty()) {
        return nullptr;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // (dup2 leaves the copy open across exec; the original closes with it.)
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Signals the caller ignores or blocks are no business of the helper.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[] = "routerkeeper-raw-socket";
    char* argv[] = {name, nullptr};
    // The helper reads no environment; it gets none.
    char* environment[] = {nullptr};
    pid_t child = -1;
    const int failed =
        ::posix_spawn(&child, APath.c_str(), &actions, &attributes, argv, environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (failed != 0) {
        ::close(pair[0]);
        return nullptr;
    }
    std::unique_ptr<TRawSocketHelper> helper(new TRawSocketHelper());
    helper->FChannel = pair[0];
    helper->FHelper = child;
    helper->FOwner = ::getpid();
    // (Called directly: the C library's header of these lacks C++ linkage in some versions.)
    helper->FHelperHandle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    // The helper says it is ready once its sockets are open and its capabilities gone.
    int error = 0;
    if (!helper->AwaitStatus(error)) {
        AError = EACCES;
        return nullptr;
    }
    if (error != 0) {
        AError = error;
        return nullptr;
    }
    AError = 0;
    return helper;
}

TRawSocketHelper::~TRawSocketHelper() {
    if (FChannel >= 0) {
        ::close(FChannel);
    }
    if (FHelper > 0 && FOwner == ::getpid()) {
        // The helper would end by itself once the channel is closed, but one that does not
        // (hung, or no helper of ours at all) must not keep the caller waiting: it is ended.
        if (FHelperHandle >= 0) {
            ::syscall(SYS_pidfd_send_signal, FHelperHandle, SIGKILL, nullptr, 0);
        } else {
            ::kill(FHelper, SIGKILL);
        }
        while (::waitpid(FHelper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (FHelperHandle >= 0) {
        ::close(FHelperHandle);
    }
}

// The next status of the helper, passing over datagrams of an earlier request; false when none
// came in time or the channel carried something else.
bool TRawSocketHelper::AwaitStatus(int& AError) {
    std::array<std::uint8_t, rawsocket::kDatagramHeaderSize + rawsocket::kLargestDatagram> buffer{};
    for (;;) {
        if (!WaitForMessage(FChannel)) {
            return false;
        }
        const ssize_t received = ReadMessage(FChannel, buffer);
        if (received <= 0) {
            return false;
        }
        const auto message = rawsocket::ParseHelperMessage(
            std::span(buffer).first(static_cast<std::size_t>(received)));
        if (!message) {
            return false;
        }
        if (message->What == rawsocket::HelperMessage::Kind::Status) {
            AError = message->Error;
            return true;
        }
    }
}

int TRawSocketHelper::Send(int AIPVersion, std::uint8_t ATtl, std::uint32_t AWaitMs,
                           const rawsocket::Address& ADestination,
                           std::span<const std::uint8_t> AEcho) {
    std::vector<std::uint8_t> request(rawsocket::kRequestHeaderSize + AEcho.size());
    rawsocket::EncodeRequestHeader(std::span(request).first<rawsocket::kRequestHeaderSize>(),
                                   AIPVersion, ATtl, AWaitMs, ADestination);
    std::copy(AEcho.begin(), AEcho.end(), request.begin() + rawsocket::kRequestHeaderSize);
    if (::send(FChannel, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return errno == EMSGSIZE ? EMSGSIZE : EACCES;
    }
    int error = 0;
    return AwaitStatus(error) ? error : EACCES;
}

bool TRawSocketHelper::Receive(std::span<std::uint8_t> ABuffer, Datagram& ADatagram, int& AError) {
    std::vector<std::uint8_t> buffer(rawsocket::kDatagramHeaderSize + rawsocket::kLargestDatagram);
    const ssize_t received = ReadMessage(FChannel, buffer);
    AError = 0;
    if (received < 0 && errno == EAGAIN) {
        return false;
    }
    if (received <= 0) {
        // The helper is gone, or sent what no helper sends.
        AError = received == 0 ? ECONNRESET : errno;
        return false;
    }
    const auto message =
        rawsocket::ParseHelperMessage(std::span(buffer).first(static_cast<std::size_t>(received)));
    if (!message) {
        AError = EACCES;
        return false;
    }
    if (message->What != rawsocket::HelperMessage::Kind::Datagram) {
        return false;
    }
    ADatagram.Length = message->Bytes.size();
    ADatagram.HopLimit = message->HopLimit;
    ADatagram.Source = message->Source;
    ADatagram.Destination = message->Destination;
    std::copy_n(message->Bytes.begin(), std::min(message->Bytes.size(), ABuffer.size()),
                ABuffer.begin());
    return true;
}

std::string RawSocketHelperPath() {
    // The build gives the places (routerkeeper_helper_places() in CMake).
    return base::findHelperProgram({.variable = "ROUTERKEEPER_RAW_SOCKET",
                                    .buildTree = ROUTERKEEPER_HELPER_BUILD_TREE,
                                    .builtHelper = ROUTERKEEPER_HELPER_BUILT,
                                    .fromAnchorFolder = ROUTERKEEPER_HELPER_FROM_ANCHOR,
                                    .installedHelper = ROUTERKEEPER_HELPER_INSTALLED},
                                   base::runningProgram())
        .value_or(std::string());
}

} // namespace routerkeeper::net
