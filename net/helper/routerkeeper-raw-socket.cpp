// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// routerkeeper-raw-socket: the only file of routerkeeper that holds a privilege (CAP_NET_RAW, as a
// file capability; never set-user-id), for systems whose net.ipv4.ping_group_range leaves
// ordinary users without ICMP datagram sockets. routerkeeper and routerkeeper-ping start it with
// one end of a Unix socket pair as standard input. It opens one raw ICMP and one raw ICMPv6
// socket, gives CAP_NET_RAW up for good, and from then on sends the echo requests its caller asks
// for and relays back the answers to them: the caller gets what the system's ping gives, never a
// socket. It takes no arguments, reads no file and no environment, loads nothing, and ends when
// its caller closes the pair.

#include "RawSocketProtocol.h"
#include "RawSocketService.h"

#include <cerrno>
#include <cstdio>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kChannel = STDIN_FILENO;

// No gain of privilege through a later exec, and every capability but CAP_NET_RAW out of the
// bounding set (while CAP_SETPCAP still allows it, that is when started by root).
bool ForbidNewPrivileges() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
        if (capability != CAP_NET_RAW) {
            ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0); // refused without CAP_SETPCAP: fine
        }
    }
    return true;
}

// Empties the permitted, effective, inheritable and ambient sets; true when they are empty.
bool DropEveryCapability() {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        return false;
    }
    __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, left) != 0) {
        return false;
    }
    for (const auto& word : left) {
        if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) {
            return false;
        }
    }
    return true;
}

bool IsSeqPacketChannel(int ADescriptor) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(ADescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return false;
    }
    length = sizeof type;
    if (::getsockopt(ADescriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        return false;
    }
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

void OpenRawSocket(int AFamily, int AProtocol, int& AHandle, int& AError) {
    AHandle = ::socket(AFamily, SOCK_RAW | SOCK_CLOEXEC, AProtocol);
    AError = AHandle < 0 ? errno : 0;
}

} // namespace

int main(int argc, char** /*argv*/) {
    // Whatever the starter left open stays out of reach of this process.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    if (!ForbidNewPrivileges()) {
        std::fputs("routerkeeper-raw-socket: cannot give up privileges\n", stderr);
        return 1;
    }
    if (argc > 1 || !IsSeqPacketChannel(kChannel)) {
        std::fputs("routerkeeper-raw-socket: pings for routerkeeper, which starts it; it takes "
                   "no arguments\n",
                   stderr);
        return 2;
    }
    routerkeeper::rawsocket::RawSockets sockets;
    OpenRawSocket(AF_INET, IPPROTO_ICMP, sockets.IPv4, sockets.IPv4Error);
    OpenRawSocket(AF_INET6, IPPROTO_ICMPV6, sockets.IPv6, sockets.IPv6Error);
    if (sockets.IPv6 >= 0) {
        // The hop limit and destination of each answer, to relay beside it.
        const int on = 1;
        ::setsockopt(sockets.IPv6, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
        ::setsockopt(sockets.IPv6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }
    if (!DropEveryCapability()) {
        std::fputs("routerkeeper-raw-socket: cannot give up CAP_NET_RAW\n", stderr);
        return 1;
    }
    // Ready: the caller learns whether there is anything to ping with at all.
    const int unusable = sockets.IPv4 < 0 && sockets.IPv6 < 0 ? sockets.IPv4Error : 0;
    const auto ready = routerkeeper::rawsocket::EncodeStatus(unusable);
    if (::send(kChannel, ready.data(), ready.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(ready.size())) {
        return 0;
    }
    const auto identifier = static_cast<std::uint16_t>(::getpid());
    return routerkeeper::rawsocket::Serve(kChannel, sockets, identifier);
}
