// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Raw-socket settings and the socket itself. The socket opens on the first send (or when a
// subclass prepares it for one) and stays open until Close(); sends resolve the host afresh each
// time.

#include "IdComponent.h"
#include "IdStack.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

class TIdRawBase : public TIdComponent {
public:
    // The socket layer is the probe's for its whole life: without one (null) a POSIX stack of its
    // own, so no two probes share one unless the caller hands them the same. Throws
    // EIdStackInitializationFailed when the stack cannot be brought up.
    explicit TIdRawBase(std::shared_ptr<TIdStack> AStack = nullptr);
    ~TIdRawBase() override;

    const std::string& Host() const { return FHost; }
    // Stores the text only; it is resolved when something is sent.
    virtual void SetHost(std::string AValue);
    std::int32_t Protocol() const { return FProtocol; }
    void SetProtocol(std::int32_t AValue) { FProtocol = AValue; }
    std::int32_t ProtocolIPv6() const { return FProtocolIPv6; }
    void SetProtocolIPv6(std::int32_t AValue) { FProtocolIPv6 = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    std::int32_t ReceiveTimeout() const { return FReceiveTimeout; }
    void SetReceiveTimeout(std::int32_t AValue) { FReceiveTimeout = AValue; }

    // Resolves the host, opens the socket when it is not open and sends the bytes as one datagram.
    virtual void SendBytesTo(const std::string& AHost, std::int32_t APort,
                             std::span<std::uint8_t> ABytes);

    const std::shared_ptr<TIdStack>& Stack() const { return FStack; }

    bool SocketIsOpen() const;
    // Shuts the sending direction down and closes the handle; does nothing when closed.
    void Close();

protected:
    TIdStackSocketHandle SocketHandle() const { return FSocket; }
    void OpenSocketIfClosed();
    // Waits for a datagram up to a deadline in microseconds of the monotonic clock; true when one
    // is ready, false when the deadline came first.
    bool WaitForReadableUntil(std::uint64_t ADeadlineUs);
    // Receives one datagram and gives its full length: one longer than the buffer has only its
    // first bytes there, and the caller decides what a cut datagram is worth.
    std::size_t ReceiveDatagram(std::span<std::uint8_t> ABuffer, TIdDatagramInfo& AInfo);

private:
    // The time to live (IPv4) or hop limit (IPv6) every request leaves with.
    static constexpr std::uint8_t kTimeToLive = 128;

    const std::shared_ptr<TIdStack> FStack;
    std::string FHost;
    std::int32_t FProtocol = 255;
    std::int32_t FProtocolIPv6 = 58;
    TIdIPVersion FIPVersion = TIdIPVersion::Id_IPv4;
    std::int32_t FReceiveTimeout = 0;
    TIdStackSocketHandle FSocket = Id_INVALID_SOCKET;
    mutable std::mutex FSocketLock;
};
