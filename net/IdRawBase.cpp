// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "IdRawBase.h"

#include "IdSocketErrors.h"

#include <utility>

using routerkeeper::net::RaiseSocketError;

// Sends and receives datagrams over one socket of a TIdStack and turns the stack's failures into
// exceptions. A send resolves the host text, parses the result into address bytes, opens the
// socket if there is none and passes the bytes on. Waiting and receiving use the handle as it
// stands, so a send or OpenSocketIfClosed() has to come first. The handle is kept between sends
// until Close() resets it, which the destructor also does.
TIdRawBase::TIdRawBase(std::shared_ptr<TIdStack> AStack)
    : FStack(AStack ? std::move(AStack) : routerkeeper::net::MakePosixStack()) {
    // A socket layer that cannot be brought up at all fails the construction, not the first ping.
    if (!FStack->Initialize()) {
        throw EIdStackInitializationFailed();
    }
}

TIdRawBase::~TIdRawBase() {
    Close();
}

void TIdRawBase::SetHost(std::string AValue) {
    FHost = std::move(AValue);
}

void TIdRawBase::SendBytesTo(const std::string& AHost, std::int32_t APort,
                             std::span<std::uint8_t> ABytes) {
    const std::string address = routerkeeper::net::ResolveHost(*FStack, AHost, FIPVersion);
    std::ptrdiff_t sent = -1;
    if (FIPVersion == TIdIPVersion::Id_IPv6) {
        const auto bytes = routerkeeper::net::ParseIPv6Address(address);
        if (!bytes) {
            // the resolver answered with no IPv6 address
            RaiseSocketError(routerkeeper::net::Id_WSAEAFNOSUPPORT);
        }
        // The address is parsed before this, so a text that yields no address raises without
        // opening a socket.
        OpenSocketIfClosed();
        sent = FStack->SendToIPv6(FSocket, ABytes, *bytes, static_cast<std::uint16_t>(APort));
    } else {
        const auto bytes = routerkeeper::net::ParseDottedAddress(address);
        if (!bytes) {
            // the resolver answered with no IPv4 address
            RaiseSocketError(routerkeeper::net::Id_WSAEAFNOSUPPORT);
        }
        OpenSocketIfClosed();
        sent = FStack->SendTo(FSocket, ABytes, *bytes, static_cast<std::uint16_t>(APort));
    }
    if (sent < 0) {
        const int code = FStack->LastError();
        if (code == routerkeeper::net::Id_WSAEMSGSIZE) {
            throw EIdPackageSizeTooBig();
        }
        RaiseSocketError(code);
    }
    // A negative count has already raised, so the cast keeps the value; a count of 60 for 64 bytes
    // throws here.
    if (static_cast<std::size_t>(sent) < ABytes.size()) {
        throw EIdNotAllBytesSent();
    }
}

bool TIdRawBase::SocketIsOpen() const {
    std::lock_guard lock(FSocketLock);
    return FSocket != Id_INVALID_SOCKET;
}

void TIdRawBase::Close() {
    std::lock_guard lock(FSocketLock);
    if (FSocket != Id_INVALID_SOCKET) {
        FStack->Close(FSocket);
        FSocket = Id_INVALID_SOCKET;
    }
}

void TIdRawBase::OpenSocketIfClosed() {
    // An open socket is kept as it is: a changed IP version or protocol number takes effect only
    // after Close() and the next opening.
    if (FSocket != Id_INVALID_SOCKET) {
        return;
    }
    const bool ipv6 = FIPVersion == TIdIPVersion::Id_IPv6;
    const TIdStackSocketHandle handle =
        FStack->NewRawSocket(FIPVersion, ipv6 ? FProtocolIPv6 : FProtocol);
    if (handle == Id_INVALID_SOCKET) {
        RaiseSocketError(FStack->LastError());
    }
    FSocket = handle;
    const auto option = ipv6 ? TIdSocketOption::Ipv6UnicastHops : TIdSocketOption::IpTimeToLive;
    if (!FStack->SetSocketOption(FSocket, option, kTimeToLive)) {
        RaiseSocketError(FStack->LastError());
    }
}

bool TIdRawBase::WaitForReadableUntil(std::uint64_t ADeadlineUs) {
    // Three outcomes become two: a negative result raises, and zero means the deadline passed and
    // gives false.
    const int ready = FStack->WaitReadableUntil(FSocket, ADeadlineUs);
    if (ready < 0) {
        RaiseSocketError(FStack->LastError());
    }
    return ready > 0;
}

std::size_t TIdRawBase::ReceiveDatagram(std::span<std::uint8_t> ABuffer, TIdDatagramInfo& AInfo) {
    const auto length = FStack->ReceiveFrom(FSocket, ABuffer, AInfo);
    // A length of 0 is returned as it is; only a negative one raises.
    if (length < 0) {
        RaiseSocketError(FStack->LastError());
    }
    return static_cast<std::size_t>(length);
}
