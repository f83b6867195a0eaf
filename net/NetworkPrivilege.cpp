// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "NetworkPrivilege.h"

#include <cerrno>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace routerkeeper::net {

namespace {

// The capability sets of the calling thread, read and written by the system calls themselves:
// the C library offers no wrapper, and the three 32-bit words of version 3 cover every
// capability the kernel knows.
struct CapabilitySets {
    __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3] = {};

    bool Read() { return ::syscall(SYS_capget, &Header, Data) == 0; }
    bool Write() { return ::syscall(SYS_capset, &Header, Data) == 0; }

    static constexpr unsigned kIndex = CAP_TO_INDEX(CAP_NET_RAW);
    static constexpr unsigned kMask = CAP_TO_MASK(CAP_NET_RAW);
    bool Permitted() const { return (Data[kIndex].permitted & kMask) != 0; }
    bool Effective() const { return (Data[kIndex].effective & kMask) != 0; }
    void SetEffective(bool AOn) {
        Data[kIndex].effective =
            AOn ? Data[kIndex].effective | kMask : Data[kIndex].effective & ~kMask;
    }
};

} // namespace

void LowerNetworkPrivilege() {
    // Without ambient capabilities (kernels before 4.3) there is nothing to clear: EINVAL.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    CapabilitySets sets;
    if (!sets.Read()) {
        return;
    }
    sets.SetEffective(false);
    sets.Data[CapabilitySets::kIndex].inheritable &= ~CapabilitySets::kMask;
    sets.Write();
}

bool HoldsNetworkPrivilege() {
    CapabilitySets sets;
    return sets.Read() && sets.Permitted();
}

int OpenRawSocketWithPrivilege(int AFamily, int AProtocol) {
    CapabilitySets sets;
    const bool known = sets.Read();
    const bool raise = known && sets.Permitted() && !sets.Effective();
    if (raise) {
        sets.SetEffective(true);
        if (!sets.Write()) {
            errno = EPERM;
            return -1;
        }
    }
    const int handle = ::socket(AFamily, SOCK_RAW | SOCK_CLOEXEC, AProtocol);
    const int error = errno;
    if (raise) {
        sets.SetEffective(false);
        sets.Write();
    }
    errno = error;
    return handle;
}

} // namespace routerkeeper::net
