// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The POSIX socket layer as it is on a platform without socket filters: every call goes to the
// real stack except AttachFilter, which is refused, so the probe sees every ICMP message that
// reaches the host.

#include "ForwardingStack.h"

namespace routerkeeper::net::testing {

class UnfilteredStack final : public ForwardingStack {
public:
    UnfilteredStack()
        : ForwardingStack(MakePosixStack()) {}

    bool AttachFilter(TIdStackSocketHandle, std::span<const TIdFilterInstruction>) override {
        return false;
    }
};

} // namespace routerkeeper::net::testing
