// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// A socket layer for tests: no network, only what the test queued. Each queued event is what the
// next wait of a ping sees (an echo reply, a time-out, any raw packet) or a failure that the next
// operation of its kind reports. The clock only moves when a wait consumes an event, so round
// trips and time-outs come out exactly as queued.
//
// A probe is given it, and its clock, when it is made:
//
//     auto stack = std::make_shared<routerkeeper::net::testing::ScriptedStack>();
//     TIdIcmpClient probe(stack, stack->Clock());
//
// Then queue what the next pings see:
//
//     stack->QueueEchoReply("192.168.0.9", 12);         // "Echo" from 192.168.0.9, 12 ms
//     stack->QueueTimeout();                            // "Timeout" after the whole budget
//     stack->QueueDestinationUnreachable("192.168.0.1", 1, 3);  // "host unreachable;"
//     stack->QueueFailure(ScriptedOperation::Open, 10013);      // Ping raises "Access denied."
//
// IPv6 messages arrive addressed to fd00::1, the scripted host's own address.
//
// A wait with nothing queued is a time-out; an answer queued later than the budget is lost with
// the socket, as a late answer would be.

#include "IdIcmpClient.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace routerkeeper::net::testing {

// A monotonic clock that moves only when told. The millisecond counter is the microsecond clock
// truncated, plus an offset that Set() chooses (to put the counter near its wrap).
class ScriptedClock final : public TIdClock {
public:
    explicit ScriptedClock(std::uint32_t AStart = 1000) { Set(AStart); }
    std::uint32_t Ticks() override {
        return static_cast<std::uint32_t>(FMicroseconds / 1000U) + FOffset;
    }
    std::uint64_t Microseconds() override { return FMicroseconds; }
    void Set(std::uint32_t ANow) {
        FOffset = ANow - static_cast<std::uint32_t>(FMicroseconds / 1000U);
    }
    void Advance(std::uint32_t AMilliseconds) {
        FMicroseconds += std::uint64_t{AMilliseconds} * 1000U;
    }
    void AdvanceMicroseconds(std::uint64_t AMicroseconds) { FMicroseconds += AMicroseconds; }

private:
    std::uint64_t FMicroseconds = 1'000'000'000;
    std::uint32_t FOffset = 0;
};

// An operation of the stack that a queued failure can hit.
enum class ScriptedOperation { Resolve, Open, SetOption, Send, Wait, Receive };

class ScriptedStack final : public TIdStack {
public:
    ScriptedStack();

    const std::shared_ptr<ScriptedClock>& Clock() const { return FClock; }

    // The next wait sees an echo reply from AFrom to the request just sent, AfterMs later (an
    // ICMPv6 one, without IP header, with ATtl as its hop limit, when the request was IPv6).
    void QueueEchoReply(const std::string& AFrom, std::uint32_t AfterMs, std::uint8_t ATtl = 64);
    // The next wait sees nothing: the clock moves by the time it was given.
    void QueueTimeout();
    // The next wait sees a destination-unreachable report from AFrom about the request just
    // sent (its bytes 14 and 15 carry the sequence number), AfterMs later.
    void QueueDestinationUnreachable(const std::string& AFrom, std::uint8_t ACode,
                                     std::uint32_t AfterMs);
    // The next wait sees these bytes (IP header included), AfterMs later.
    void QueueRawPacket(std::vector<std::uint8_t> APacket, std::uint32_t AfterMs = 0,
                        const std::string& AFrom = "192.168.0.9");
    // The next wait sees this ICMPv6 message from AFrom, arrived with the hop limit, AfterMs
    // later (a raw ICMPv6 socket gives no IPv6 header).
    void QueueIPv6Message(std::vector<std::uint8_t> AMessage, std::uint32_t AfterMs,
                          const std::string& AFrom, std::uint8_t AHopLimit = 64);
    // The same with the delay in microseconds.
    void QueueRawPacketAfterMicroseconds(std::vector<std::uint8_t> APacket, std::uint64_t AfterUs);
    // The next call of the operation fails with the code (e.g. Resolve with 11001, Open with
    // 10013). For Resolve this only matters for host names: dotted addresses are never resolved.
    void QueueFailure(ScriptedOperation AOperation, int ACode);
    // What a host name resolves to; any name not given here is "not found" (11001).
    void SetHostAddress(const std::string& AName, const std::string& AAddress);
    void SetProcessId(std::uint32_t AProcessId) { FProcessId = AProcessId; }

    struct SentDatagram {
        std::vector<std::uint8_t> Bytes;
        std::array<std::uint8_t, 4> Address;
        std::uint16_t Port;
        bool IPv6 = false;
        std::array<std::uint8_t, 16> AddressIPv6{};
    };
    // The BPF programs attached, in order; with SetFiltersSupported(false) none can be.
    const std::vector<std::vector<TIdFilterInstruction>>& AttachedFilters() const {
        return FAttachedFilters;
    }
    void SetFiltersSupported(bool AValue) { FFiltersSupported = AValue; }
    const std::vector<SentDatagram>& Sent() const { return FSent; }
    std::size_t PendingEvents() const { return FEvents.size(); }
    int OpenSockets() const { return FOpenSockets; }
    int SocketsOpened() const { return FSocketsOpened; }
    std::vector<std::int32_t> WaitTimeouts() const { return FWaitTimeouts; }
    std::vector<std::string> ResolvedNames() const { return FResolvedNames; }
    struct OptionSet {
        TIdSocketOption Option;
        std::int32_t Value;
    };
    const std::vector<OptionSet>& OptionsSet() const { return FOptionsSet; }

    // TIdStack
    TIdStackSocketHandle NewRawSocket(TIdIPVersion AIPVersion, int AProtocol) override;
    bool SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOption AOption,
                         std::int32_t AValue) override;
    std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                          const std::array<std::uint8_t, 4>& AAddress,
                          std::uint16_t APort) override;
    std::ptrdiff_t SendToIPv6(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                              const std::array<std::uint8_t, 16>& AAddress,
                              std::uint16_t APort) override;
    // Both waits record their time-out in milliseconds, a deadline's rounded up.
    int WaitReadable(TIdStackSocketHandle ASocket, std::int32_t ATimeoutMs) override;
    int WaitReadableUntil(TIdStackSocketHandle ASocket, std::uint64_t ADeadlineUs) override;
    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket, std::span<std::uint8_t> ABuffer,
                               TIdDatagramInfo& AInfo) override;
    bool AttachFilter(TIdStackSocketHandle ASocket,
                      std::span<const TIdFilterInstruction> AProgram) override;
    std::optional<std::string> ResolveHostName(std::string_view AName,
                                               TIdIPVersion AIPVersion) override;
    void Close(TIdStackSocketHandle ASocket) override;
    int LastError() const override { return FLastError; }
    std::uint32_t ProcessId() const override { return FProcessId; }

    // An IPv4 packet: a 20-byte header (or longer with AOptionBytes of options) from AFrom to
    // ATo with the TTL, followed by the ICMP bytes.
    static std::vector<std::uint8_t> MakeIPv4Packet(const std::string& AFrom,
                                                    const std::string& ATo, std::uint8_t ATtl,
                                                    const std::vector<std::uint8_t>& AIcmp,
                                                    std::size_t AOptionBytes = 0);

private:
    enum class EventKind { Echo, Unreachable, Timeout, Raw };
    struct Event {
        EventKind Kind;
        std::uint64_t AfterUs = 0;
        std::string From;
        std::uint8_t Ttl = 64;
        std::vector<std::uint8_t> Packet;
        std::uint8_t Code = 0;
        std::int32_t HopLimit = -1;
    };
    bool TakeFailure(ScriptedOperation AOperation);
    int Wait(std::uint64_t ABudgetUs);

    std::shared_ptr<ScriptedClock> FClock;
    std::deque<Event> FEvents;
    std::optional<std::vector<std::uint8_t>> FReadyPacket;
    std::string FReadySource;
    std::int32_t FReadyHopLimit = -1;
    std::vector<std::vector<TIdFilterInstruction>> FAttachedFilters;
    bool FFiltersSupported = true;
    std::map<ScriptedOperation, std::deque<int>> FFailures;
    std::map<std::string, std::string> FHosts;
    std::vector<SentDatagram> FSent;
    std::vector<std::int32_t> FWaitTimeouts;
    std::vector<std::string> FResolvedNames;
    std::vector<OptionSet> FOptionsSet;
    int FLastError = 0;
    int FOpenSockets = 0;
    int FSocketsOpened = 0;
    TIdStackSocketHandle FNextHandle = 100;
    std::uint32_t FProcessId = 0x4242;
};

} // namespace routerkeeper::net::testing
