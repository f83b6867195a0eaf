// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The POSIX socket layer as it is on a platform without socket filters: every call goes to the
// real stack except AttachFilter, which is refused, so the probe sees every ICMP message that
// reaches the host.

#include "IdStack.h"

#include <memory>

namespace routerkeeper::net::testing {

class UnfilteredStack final : public TIdStack {
public:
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
    bool AttachFilter(TIdStackSocketHandle, std::span<const TIdFilterInstruction>) override {
        return false;
    }
    std::optional<std::string> ResolveHostName(std::string_view AName,
                                               TIdIPVersion AIPVersion) override {
        return FStack->ResolveHostName(AName, AIPVersion);
    }
    void Close(TIdStackSocketHandle ASocket) override { FStack->Close(ASocket); }
    int LastError() const override { return FStack->LastError(); }
    std::uint32_t ProcessId() const override { return FStack->ProcessId(); }

private:
    std::shared_ptr<TIdStack> FStack = MakePosixStack();
};

} // namespace routerkeeper::net::testing
