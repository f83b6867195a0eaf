// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "ScriptedStack.h"

#include "IdSocketErrors.h"

#include <algorithm>

namespace routerkeeper::net::testing {

// The clock is held by shared pointer so that a probe given Clock() reads the same time that the
// waits here move forward.
ScriptedStack::ScriptedStack()
    : FClock(std::make_shared<ScriptedClock>()) {}

void ScriptedStack::QueueEchoReply(const std::string& AFrom, std::uint32_t AfterMs,
                                   std::uint8_t ATtl) {
    // The delay is widened to 64 bits before it is multiplied: 12 ms becomes 12000 microseconds,
    // and a 32-bit product would wrap from 4294968 ms on.
    FEvents.push_back({EventKind::Echo, std::uint64_t{AfterMs} * 1000U, AFrom, ATtl, {}});
}

void ScriptedStack::QueueDestinationUnreachable(const std::string& AFrom, std::uint8_t ACode,
                                                std::uint32_t AfterMs) {
    // The members are filled in order of declaration, so the TTL and an empty packet have to be
    // spelled out to reach the code behind them.
    FEvents.push_back(
        {EventKind::Unreachable, std::uint64_t{AfterMs} * 1000U, AFrom, 64, {}, ACode});
}

void ScriptedStack::QueueTimeout() {
    // The zero delay is not used: Wait moves the clock by its own budget for this kind.
    FEvents.push_back({EventKind::Timeout, 0, {}, 0, {}});
}

void ScriptedStack::QueueRawPacket(std::vector<std::uint8_t> APacket, std::uint32_t AfterMs,
                                   const std::string& AFrom) {
    FEvents.push_back(
        {EventKind::Raw, std::uint64_t{AfterMs} * 1000U, AFrom, 0, std::move(APacket)});
}

void ScriptedStack::QueueIPv6Message(std::vector<std::uint8_t> AMessage, std::uint32_t AfterMs,
                                     const std::string& AFrom, std::uint8_t AHopLimit) {
    // The hop limit is set by name because it is the last member. Events queued by the other
    // methods keep its default of -1, which ReceiveFrom takes as "no IPv6 details".
    Event event{EventKind::Raw, std::uint64_t{AfterMs} * 1000U, AFrom, 0, std::move(AMessage)};
    event.HopLimit = AHopLimit;
    FEvents.push_back(std::move(event));
}

void ScriptedStack::QueueRawPacketAfterMicroseconds(std::vector<std::uint8_t> APacket,
                                                    std::uint64_t AfterUs) {
    FEvents.push_back({EventKind::Raw, AfterUs, "192.168.0.9", 0, std::move(APacket)});
}

void ScriptedStack::QueueFailure(ScriptedOperation AOperation, int ACode) {
    // Failures wait in one queue per operation, apart from FEvents, so several can be lined up and
    // none of them uses up an event.
    FFailures[AOperation].push_back(ACode);
}

void ScriptedStack::SetHostAddress(const std::string& AName, const std::string& AAddress) {
    FHosts[AName] = AAddress;
}

// Takes the oldest failure queued for the operation and leaves its code in FLastError. With none
// queued it returns false and keeps the previous error, so LastError() means something only after
// a failed call.
bool ScriptedStack::TakeFailure(ScriptedOperation AOperation) {
    auto& queued = FFailures[AOperation];
    if (queued.empty()) {
        return false;
    }
    FLastError = queued.front();
    queued.pop_front();
    return true;
}

TIdStackSocketHandle ScriptedStack::NewRawSocket(TIdIPVersion, int) {
    // A failed open changes neither counter and uses no handle; successful ones give 100, 101 and
    // so on.
    if (TakeFailure(ScriptedOperation::Open)) {
        return Id_INVALID_SOCKET;
    }
    ++FOpenSockets;
    ++FSocketsOpened;
    return FNextHandle++;
}

bool ScriptedStack::SetSocketOption(TIdStackSocketHandle, TIdSocketOption AOption,
                                    std::int32_t AValue) {
    // The option is recorded before the failure is looked up, so OptionsSet() also lists attempts
    // that failed.
    FOptionsSet.push_back({AOption, AValue});
    return !TakeFailure(ScriptedOperation::SetOption);
}

std::ptrdiff_t ScriptedStack::SendTo(TIdStackSocketHandle, std::span<const std::uint8_t> ABuffer,
                                     const std::array<std::uint8_t, 4>& AAddress,
                                     std::uint16_t APort) {
    // A failed send is not recorded. An echo queued behind it would therefore answer the last
    // datagram that did go out.
    if (TakeFailure(ScriptedOperation::Send)) {
        return -1;
    }
    FSent.push_back({{ABuffer.begin(), ABuffer.end()}, AAddress, APort});
    return static_cast<std::ptrdiff_t>(ABuffer.size());
}

std::ptrdiff_t ScriptedStack::SendToIPv6(TIdStackSocketHandle,
                                         std::span<const std::uint8_t> ABuffer,
                                         const std::array<std::uint8_t, 16>& AAddress,
                                         std::uint16_t APort) {
    if (TakeFailure(ScriptedOperation::Send)) {
        return -1;
    }
    // The IPv4 address stays zero here; the flag is what makes Wait answer with a bare ICMPv6
    // message.
    FSent.push_back({{ABuffer.begin(), ABuffer.end()}, {}, APort, true, AAddress});
    return static_cast<std::ptrdiff_t>(ABuffer.size());
}

bool ScriptedStack::AttachFilter(TIdStackSocketHandle,
                                 std::span<const TIdFilterInstruction> AProgram) {
    if (!FFiltersSupported) {
        FLastError = Id_WSAENOPROTOOPT;
        return false;
    }
    FAttachedFilters.emplace_back(AProgram.begin(), AProgram.end());
    return true;
}

int ScriptedStack::WaitReadable(TIdStackSocketHandle, std::int32_t ATimeoutMs) {
    FWaitTimeouts.push_back(ATimeoutMs);
    // A negative time-out is raised to zero before the cast, since -1 would otherwise turn into an
    // enormous unsigned budget.
    return Wait(static_cast<std::uint64_t>(std::max(ATimeoutMs, 0)) * 1000U);
}

int ScriptedStack::WaitReadableUntil(TIdStackSocketHandle, std::uint64_t ADeadlineUs) {
    const std::uint64_t now = FClock->Microseconds();
    // A deadline that has passed gives a budget of zero; the plain unsigned subtraction would wrap
    // around.
    const std::uint64_t budget = ADeadlineUs > now ? ADeadlineUs - now : 0;
    // Only the recorded value is rounded: a budget of 1500 microseconds is noted as 2 ms, while
    // Wait still gets exactly 1500.
    FWaitTimeouts.push_back(static_cast<std::int32_t>((budget + 999U) / 1000U));
    return Wait(budget);
}

// The clock moves to the event that the wait sees, or by the whole budget when it sees none.
int ScriptedStack::Wait(std::uint64_t ABudgetUs) {
    // A queued failure comes before everything else and leaves the clock, the events and a ready
    // packet as they were.
    if (TakeFailure(ScriptedOperation::Wait)) {
        return -1;
    }
    // A packet that has not been received yet keeps the socket readable, without moving the clock
    // or taking the next event.
    if (FReadyPacket) {
        return 1;
    }
    if (FEvents.empty() || FEvents.front().Kind == EventKind::Timeout) {
        if (!FEvents.empty()) {
            FEvents.pop_front();
        }
        FClock->AdvanceMicroseconds(ABudgetUs);
        return 0;
    }
    Event event = std::move(FEvents.front());
    FEvents.pop_front();
    // The event has already left the queue, so a late one is not seen by a later wait either. One
    // that arrives exactly at the end of the budget still counts: 1000 ms is in time for a wait of
    // 1000 ms.
    if (event.AfterUs > ABudgetUs) {
        // Too late for this wait: it is lost with the socket that closes after the time-out.
        FClock->AdvanceMicroseconds(ABudgetUs);
        return 0;
    }
    FClock->AdvanceMicroseconds(event.AfterUs);
    FReadyHopLimit = event.HopLimit;
    // The form of the reply follows the last datagram sent, not the event, so one queued echo
    // serves either IP version. The request's identifier, sequence number and data are copied,
    // which lets the sender match the reply.
    if (event.Kind == EventKind::Echo && !FSent.empty() && FSent.back().IPv6) {
        std::vector<std::uint8_t> icmp = FSent.back().Bytes;
        icmp[0] = 129; // echo reply; the checksum is the kernel's business on ICMPv6 sockets
        FReadyPacket = std::move(icmp);
        FReadyHopLimit = event.Ttl;
    } else if (event.Kind == EventKind::Echo) {
        // With nothing sent yet, the reply is made from eight zero bytes, the size of an ICMP echo
        // header.
        std::vector<std::uint8_t> icmp =
            FSent.empty() ? std::vector<std::uint8_t>(8, 0) : FSent.back().Bytes;
        icmp[0] = 0; // echo reply, everything else as asked
        // The checksum covers its own field, which must be zero while it is computed. The low byte
        // of the result then goes first.
        icmp[2] = icmp[3] = 0;
        const std::uint16_t checksum = InternetChecksum(icmp);
        icmp[2] = static_cast<std::uint8_t>(checksum);
        icmp[3] = static_cast<std::uint8_t>(checksum >> 8);
        FReadyPacket = MakeIPv4Packet(event.From, "192.168.0.1", event.Ttl, icmp);
    } else if (event.Kind == EventKind::Unreachable) {
        // Type 3, then the offending IP header, whose flags-and-offset bytes (14 and 15 of the
        // message) hold the sequence number least significant byte first, as a router's report
        // about the probe's request does.
        std::vector<std::uint8_t> icmp(36, 0);
        icmp[0] = 3;
        icmp[1] = event.Code;
        // Version 4 and a header length of five 32-bit words: the quoted header fills bytes 8 to
        // 27 of the 36, after the 8-byte ICMP header.
        icmp[8] = 0x45;
        // Bytes 6 and 7 of an echo request are its sequence number. With no request, or one
        // shorter than eight bytes, the report carries zeros.
        if (!FSent.empty() && FSent.back().Bytes.size() >= 8) {
            icmp[14] = FSent.back().Bytes[6];
            icmp[15] = FSent.back().Bytes[7];
        }
        const std::uint16_t checksum = InternetChecksum(icmp);
        icmp[2] = static_cast<std::uint8_t>(checksum);
        icmp[3] = static_cast<std::uint8_t>(checksum >> 8);
        FReadyPacket = MakeIPv4Packet(event.From, "192.168.0.1", event.Ttl, icmp);
    } else {
        FReadyPacket = std::move(event.Packet);
    }
    FReadySource = event.From;
    return 1;
}

std::ptrdiff_t ScriptedStack::ReceiveFrom(TIdStackSocketHandle, std::span<std::uint8_t> ABuffer,
                                          TIdDatagramInfo& AInfo) {
    // A failed receive leaves the ready packet in place, so a further call can still fetch it.
    if (TakeFailure(ScriptedOperation::Receive)) {
        return -1;
    }
    if (!FReadyPacket) {
        FLastError = Id_WSAEWOULDBLOCK; // nothing there: what a non-blocking receive would say
        return -1;
    }
    const std::vector<std::uint8_t> packet = std::move(*FReadyPacket);
    // Moving from the vector leaves the optional engaged; without the reset, the next wait would
    // report the socket as readable again.
    FReadyPacket.reset();
    std::copy_n(packet.begin(), std::min(packet.size(), ABuffer.size()), ABuffer.begin());
    AInfo.SourceAddress = FReadySource;
    AInfo.HopLimit = FReadyHopLimit;
    AInfo.DestinationAddress = FReadyHopLimit >= 0 ? "fd00::1" : "";
    // The full size is returned even when only part was copied: a 60-byte packet read into 28
    // bytes gives 60, so the caller must compare the result with its buffer.
    return static_cast<std::ptrdiff_t>(packet.size());
}

std::optional<std::string> ScriptedStack::ResolveHostName(std::string_view AName, TIdIPVersion) {
    // The name is noted first, so failed and unknown look-ups show up in ResolvedNames() too.
    FResolvedNames.emplace_back(AName);
    if (TakeFailure(ScriptedOperation::Resolve)) {
        return std::nullopt;
    }
    const auto found = FHosts.find(std::string(AName));
    if (found == FHosts.end()) {
        FLastError = Id_WSAHOST_NOT_FOUND;
        return std::nullopt;
    }
    return found->second;
}

// Drops only the packet that was ready. Events still in FEvents stay for the next socket, as the
// handle is not used to tell sockets apart.
void ScriptedStack::Close(TIdStackSocketHandle) {
    --FOpenSockets;
    FReadyPacket.reset(); // whatever was queued on the socket goes with it
}

std::vector<std::uint8_t> ScriptedStack::MakeIPv4Packet(const std::string& AFrom,
                                                        const std::string& ATo, std::uint8_t ATtl,
                                                        const std::vector<std::uint8_t>& AIcmp,
                                                        std::size_t AOptionBytes) {
    const std::size_t headerBytes = 20 + AOptionBytes;
    std::vector<std::uint8_t> packet(headerBytes, 0);
    // The low half of this byte counts 4-byte words, so AOptionBytes must be a multiple of 4 and
    // at most 40. Four option bytes give a header of 24 and the value 0x46.
    packet[0] = static_cast<std::uint8_t>(0x40 | (headerBytes / 4));
    const std::size_t total = headerBytes + AIcmp.size();
    // The total length is stored most significant byte first: 320 bytes become 0x01 and 0x40.
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total);
    packet[8] = ATtl;
    packet[9] = 1; // ICMP
    const auto from = ParseDottedAddress(AFrom).value_or(std::array<std::uint8_t, 4>{});
    const auto to = ParseDottedAddress(ATo).value_or(std::array<std::uint8_t, 4>{});
    std::copy(from.begin(), from.end(), packet.begin() + 12);
    std::copy(to.begin(), to.end(), packet.begin() + 16);
    for (std::size_t i = 20; i < headerBytes; ++i) {
        packet[i] = 1; // no-operation options
    }
    packet.insert(packet.end(), AIcmp.begin(), AIcmp.end());
    return packet;
}

} // namespace routerkeeper::net::testing
