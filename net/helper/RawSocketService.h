// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The helper's side of the exchange: answers requests on one channel until its caller goes away.

#include <cstdint>

namespace routerkeeper::rawsocket {

// The raw sockets the helper opened at its start: a descriptor, or -1 and the error number that
// opening it gave (every request of that family is answered with it).
struct RawSockets {
    int IPv4 = -1;
    int IPv6 = -1;
    int IPv4Error = 0;
    int IPv6Error = 0;
};

// Serves AChannel (a SOCK_SEQPACKET socket): sends each checked request with AIdentifier as its
// identifier, answers with a status, and relays the datagrams that answer it until its wait has
// passed or the next request comes. Returns 0 when the other end has closed the channel, 1 when
// the channel fails. Never sends a descriptor.
int Serve(int AChannel, const RawSockets& ASockets, std::uint16_t AIdentifier);

} // namespace routerkeeper::rawsocket
