// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// A socket layer that hands every call to another one. Stacks that change or watch one thing
// (refuse filters, time the exchange) derive from it and override only that, so nothing they do
// not mean to change is lost on the way: the way a socket took, the identifier the kernel writes.
// Header-only, for the tests and the benchmarks alike.

#include "IdStack.h"

#include <memory>
#include <utility>

namespace routerkeeper::net::testing {

class ForwardingStack : public TIdStack {
public:
    explicit ForwardingStack(std::shared_ptr<TIdStack> AStack)
        : FStack(std::move(AStack)) {}

    bool Initialize() override { return FStack->Initialize(); }
    TIdStackSocketHandle NewRawSocket(TIdIPVersion AIPVersion, int AProtocol) override {
        return FStack->NewRawSocket(AIPVersion, AProtocol);
    }
    bool SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOption AOption,
                         std::int32_t AValue) override {
        return FStack->SetSocketOption(ASocket, AOption, AValue);
    }
    std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                          const std::array<std::uint8_t, 4>& AAddress,
                          std::uint16_t APort) override {
        return FStack->SendTo(ASocket, ABuffer, AAddress, APort);
    }
    std::ptrdiff_t SendToIPv6(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                              const std::array<std::uint8_t, 16>& AAddress,
                              std::uint16_t APort) override {
        return FStack->SendToIPv6(ASocket, ABuffer, AAddress, APort);
    }
    int WaitReadable(TIdStackSocketHandle ASocket, std::int32_t ATimeoutMs) override {
        return FStack->WaitReadable(ASocket, ATimeoutMs);
    }
    int WaitReadableUntil(TIdStackSocketHandle ASocket, std::uint64_t ADeadlineUs) override {
        return FStack->WaitReadableUntil(ASocket, ADeadlineUs);
    }
    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket, std::span<std::uint8_t> ABuffer,
                               TIdDatagramInfo& AInfo) override {
        return FStack->ReceiveFrom(ASocket, ABuffer, AInfo);
    }
    bool AttachFilter(TIdStackSocketHandle ASocket,
                      std::span<const TIdFilterInstruction> AProgram) override {
        return FStack->AttachFilter(ASocket, AProgram);
    }
    TIdSocketWay SocketWay(TIdStackSocketHandle ASocket) const override {
        return FStack->SocketWay(ASocket);
    }
    std::optional<std::uint16_t> EchoIdentifier(TIdStackSocketHandle ASocket) override {
        return FStack->EchoIdentifier(ASocket);
    }
    std::optional<std::string> ResolveHostName(std::string_view AName,
                                               TIdIPVersion AIPVersion) override {
        return FStack->ResolveHostName(AName, AIPVersion);
    }
    void Close(TIdStackSocketHandle ASocket) override { FStack->Close(ASocket); }
    int LastError() const override { return FStack->LastError(); }
    std::uint32_t ProcessId() const override { return FStack->ProcessId(); }

private:
    std::shared_ptr<TIdStack> FStack;
};

} // namespace routerkeeper::net::testing
