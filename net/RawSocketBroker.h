// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Echo requests for a process that may open neither an ICMP datagram socket nor a raw one:
// routerkeeper-raw-socket, a small helper that opens its raw sockets at start, gives CAP_NET_RAW
// up, and then sends the requests it is given and relays the answers to them over a Unix socket
// pair. No descriptor ever crosses the pair.

#include "helper/RawSocketProtocol.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

namespace routerkeeper::net {

// One helper, serving the sockets of one socket layer one request at a time: started when the
// first of them opens, ended with the layer (or when it fails).
class TRawSocketHelper {
public:
    // Starts the helper at APath and waits (5 s at most) for it to be ready; nullptr with
    // AError set when it cannot be started or answers nothing sensible (EACCES: to the caller
    // the right to ping is missing), or with the helper's own refusal (EPERM when it holds no
    // CAP_NET_RAW).
    static std::unique_ptr<TRawSocketHelper> Start(const std::string& APath, int& AError);
    ~TRawSocketHelper();
    TRawSocketHelper(const TRawSocketHelper&) = delete;
    TRawSocketHelper& operator=(const TRawSocketHelper&) = delete;

    // The caller's end of the pair: readable when a relayed datagram waits.
    int Channel() const { return FChannel; }
    pid_t Pid() const { return FHelper; }
    // The identifier the helper writes into every request it sends.
    std::uint16_t Identifier() const { return static_cast<std::uint16_t>(FHelper); }

    // Sends an echo request with the helper and waits for its status; 0 when it was sent, else
    // an error number (EACCES when the helper answered nothing sensible).
    int Send(int AIPVersion, std::uint8_t ATtl, std::uint32_t AWaitMs,
             const rawsocket::Address& ADestination, std::span<const std::uint8_t> AEcho);

    // One message of the helper: a relayed datagram, copied into ABuffer (its full length in
    // ALength, which may exceed the buffer), or nothing (a late status; false with AError 0);
    // false with AError set when the channel failed or carried anything but the helper's
    // messages (a descriptor, say).
    struct Datagram {
        std::size_t Length = 0;
        std::uint8_t HopLimit = 0;
        rawsocket::Address Source{};
        rawsocket::Address Destination{};
    };
    bool Receive(std::span<std::uint8_t> ABuffer, Datagram& ADatagram, int& AError);

private:
    TRawSocketHelper() = default;
    bool AwaitStatus(int& AError);

    int FChannel = -1;
    pid_t FHelper = -1;
    // Signals reach this helper and no other process, even should its id be reused once it has
    // been reaped behind our back (a process that ignores SIGCHLD).
    int FHelperHandle = -1;
    pid_t FOwner = -1; // the process that started the helper: a forked copy leaves it alone
};

// The helper, by the rule every helper of routerkeeper is found by (HelperProgram.h), anchored at
// the running program: $ROUTERKEEPER_RAW_SOCKET; the helper of the build for a program of the
// build tree; <bin>/../libexec/routerkeeper/ beside the running program; the configured install
// location. Empty when none stands there.
std::string RawSocketHelperPath();

} // namespace routerkeeper::net
