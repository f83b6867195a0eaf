// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// CAP_NET_RAW, for a program that was given it (root, or a service with it as an ambient
// capability): kept in the permitted set only, out of the effective set, and raised into it only
// for the one call that opens a raw socket. Nothing this process starts can inherit it.

namespace routerkeeper::net {

// Lowers CAP_NET_RAW from the effective and inheritable sets and clears the ambient set, so that
// every command this process starts runs without it. Call it first in main(), before any thread
// exists: the sets belong to each thread, and new threads copy their creator's.
void LowerNetworkPrivilege();

// Whether CAP_NET_RAW is in the calling thread's permitted set.
bool HoldsNetworkPrivilege();

// socket(AFamily, SOCK_RAW | SOCK_CLOEXEC, AProtocol) with CAP_NET_RAW raised into the calling
// thread's effective set for that call alone (when it is permitted) and lowered again at once,
// unless it was effective already; the descriptor, or -1 with errno set.
int OpenRawSocketWithPrivilege(int AFamily, int AProtocol);

} // namespace routerkeeper::net
