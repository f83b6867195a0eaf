// routerkeeper-raw-socket: the only file of routerkeeper that holds a privilege (CAP_NET_RAW, as a
// file capability; never set-user-id). routerkeeper and routerkeeper-ping start it with one end of
// a Unix socket pair as standard input, ask it for a raw ICMP or ICMPv6 socket and get the open
// descriptor back (SCM_RIGHTS); everything else they do runs without privilege. It takes no
// arguments, reads no file and no environment, loads nothing, keeps no capability but the one it
// uses, and ends when its caller closes the pair.

#include "RawSocketService.h"

#include <cerrno>
#include <cstdio>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kChannel = STDIN_FILENO;

// Keeps CAP_NET_RAW (when the process has it at all) and gives up every other capability for
// good: the bounding set (while CAP_SETPCAP still allows it, that is when started by root), the
// ambient and inheritable sets, and no gain of privilege through a later exec.
bool KeepOnlyNetRaw() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, sets) != 0)
        return false;
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
        if (capability != CAP_NET_RAW)
            ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0); // refused without CAP_SETPCAP: fine
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    const unsigned index = CAP_TO_INDEX(CAP_NET_RAW);
    const unsigned mask = CAP_TO_MASK(CAP_NET_RAW);
    const bool permitted = (sets[index].permitted & mask) != 0;
    __user_cap_data_struct kept[_LINUX_CAPABILITY_U32S_3] = {};
    if (permitted) {
        kept[index].permitted = mask;
        kept[index].effective = mask;
    }
    return ::syscall(SYS_capset, &header, kept) == 0;
}

bool IsSeqPacketChannel(int ADescriptor) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(ADescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return false;
    length = sizeof type;
    if (::getsockopt(ADescriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

int OpenRawSocket(int AFamily, int AProtocol) {
    const int handle = ::socket(AFamily, SOCK_RAW | SOCK_CLOEXEC, AProtocol);
    return handle >= 0 ? handle : -errno;
}

} // namespace

int main(int argc, char** /*argv*/) {
    // Whatever the starter left open stays out of reach of this process.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    if (!KeepOnlyNetRaw()) {
        std::fputs("routerkeeper-raw-socket: cannot give up capabilities\n", stderr);
        return 1;
    }
    if (argc > 1 || !IsSeqPacketChannel(kChannel)) {
        std::fputs("routerkeeper-raw-socket: opens raw ICMP sockets for routerkeeper, which "
                   "starts it; it takes no arguments\n",
                   stderr);
        return 2;
    }
    return routerkeeper::rawsocket::Serve(kChannel, OpenRawSocket);
}
