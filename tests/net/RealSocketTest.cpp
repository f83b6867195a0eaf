// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The probe on real raw sockets: loopback of the test's own namespace, and a router host in a
// second namespace behind a veth pair, made by the test and removed again. Stray ICMP is crafted
// with a raw socket inside the router's namespace.

#include "IdIcmpClient.h"
#include "PacketFixtures.h"
#include "PrivateNetwork.h"
#include "ScriptedStack.h"
#include "UnfilteredStack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace routerkeeper::net;
using routerkeeper::net::testing::FixturePing;
using routerkeeper::net::testing::kFixtureIdentifier;
using routerkeeper::net::testing::kFixtureSequence;
using routerkeeper::net::testing::PacketFixture;
using routerkeeper::net::testing::RunningAsRoot;
using routerkeeper::net::testing::ScriptedStack;
using routerkeeper::net::testing::UnfilteredStack;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRouter = "192.168.0.9";
constexpr const char* kPc = "192.168.0.1";

std::int64_t MillisecondsSince(Clock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - AStart).count();
}

bool CanOpenRawSockets() {
    const int handle = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (handle < 0) {
        return false;
    }
    close(handle);
    return true;
}

// Runs AWork on a thread of its own that has joined the named namespace, so the test process
// itself stays where it was.
void RunInNamespace(const std::string& ANamespace, const std::function<void()>& AWork) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            const int handle = open(("/run/netns/" + ANamespace).c_str(), O_RDONLY | O_CLOEXEC);
            if (handle < 0 || setns(handle, CLONE_NEWNET) != 0) {
                throw std::runtime_error("cannot join namespace " + ANamespace);
            }
            close(handle);
            AWork();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Sends whole IPv4 packets, header included, from a given namespace.
class PacketInjector {
public:
    explicit PacketInjector(const std::string& ANamespace) {
        RunInNamespace(ANamespace, [this] { FSocket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW); });
        if (FSocket < 0) {
            throw std::runtime_error("no raw socket for the injector");
        }
    }
    ~PacketInjector() { close(FSocket); }
    PacketInjector(const PacketInjector&) = delete;
    PacketInjector& operator=(const PacketInjector&) = delete;

    void Send(std::vector<std::uint8_t> APacket) const {
        // The ICMP checksum, so that nothing on the way throws the packet away as damaged.
        const std::size_t headerBytes = static_cast<std::size_t>(APacket[0] & 0x0F) * 4;
        if (APacket.size() >= headerBytes + 4) {
            std::span<std::uint8_t> icmp(APacket.data() + headerBytes,
                                         APacket.size() - headerBytes);
            icmp[2] = icmp[3] = 0;
            const std::uint16_t checksum = InternetChecksum(icmp);
            icmp[2] = static_cast<std::uint8_t>(checksum);
            icmp[3] = static_cast<std::uint8_t>(checksum >> 8);
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        std::memcpy(&target.sin_addr, APacket.data() + 16, 4);
        sendto(FSocket, APacket.data(), APacket.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target);
    }

private:
    int FSocket = -1;
};

// Sends ICMPv6 messages from a given namespace; the kernel puts the IPv6 header in front and
// computes the checksum.
class IcmpV6Injector {
public:
    explicit IcmpV6Injector(const std::string& ANamespace) {
        RunInNamespace(ANamespace,
                       [this] { FSocket = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6); });
        if (FSocket < 0) {
            throw std::runtime_error("no raw ICMPv6 socket for the injector");
        }
    }
    ~IcmpV6Injector() { close(FSocket); }
    IcmpV6Injector(const IcmpV6Injector&) = delete;
    IcmpV6Injector& operator=(const IcmpV6Injector&) = delete;

    void Send(const std::vector<std::uint8_t>& AMessage, const char* ATo) const {
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ATo, &target.sin6_addr);
        sendto(FSocket, AMessage.data(), AMessage.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target);
    }

private:
    int FSocket = -1;
};

std::vector<std::uint8_t> EchoReply(std::uint16_t ASequence, std::size_t AIcmpBytes = 512,
                                    std::size_t AOptionBytes = 0) {
    std::vector<std::uint8_t> icmp(AIcmpBytes, 0);
    // The identifier of every probe of this process: an echo reply with another never answers.
    BuildEchoRequest(icmp, 0, static_cast<std::uint16_t>(getpid()), ASequence, 0, "Echo");
    auto packet = ScriptedStack::MakeIPv4Packet(kRouter, kPc, 64, icmp, AOptionBytes);
    if (AOptionBytes > 0) {
        packet[20 + AOptionBytes - 1] = 0; // the last option byte ends the list
    }
    return packet;
}

std::vector<std::uint8_t> Stray(std::uint8_t AType, std::uint8_t ACode, std::size_t AIcmpBytes) {
    std::vector<std::uint8_t> icmp(AIcmpBytes, 0);
    icmp[0] = AType;
    icmp[1] = ACode;
    return ScriptedStack::MakeIPv4Packet(kRouter, kPc, 255, icmp);
}

// ---- loopback of the test's private namespace ----

TEST(LoopbackTest, EchoFromLoopback) {
    REQUIRE_PRIVATE_NETWORK();
    if (!CanOpenRawSockets()) {
        GTEST_SKIP() << "no right to open raw sockets (needs root or CAP_NET_RAW)";
    }
    TIdIcmpClient probe;
    probe.SetHost("127.0.0.1");
    probe.SetPacketSize(512);
    std::vector<TReplyStatus> replies;
    probe.SetOnReply(
        [&](TIdComponent&, const TReplyStatus& AStatus) { replies.push_back(AStatus); });
    probe.Ping("Echo", 0);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].MessageText, "Echo");
    EXPECT_EQ(replies[0].Kind, TReplyKind::rkEcho);
    EXPECT_EQ(replies[0].SourceAddress, "127.0.0.1");
    EXPECT_EQ(replies[0].ReceivedBytes, 532);
    EXPECT_EQ(replies[0].Sequence, 3489);
    // On loopback the raw socket also sees the request itself, which carries the sequence too,
    // but only the reply answers.
    EXPECT_EQ(replies[0].IcmpType, 0);
    EXPECT_LT(replies[0].RoundTripMs, 1000U);
    EXPECT_FALSE(probe.SocketIsOpen());
    EXPECT_EQ(probe.SequenceNumber(), 3490);
}

TEST(LoopbackTest, IPv6EchoFromLoopback) {
    REQUIRE_PRIVATE_NETWORK();
    if (!CanOpenRawSockets()) {
        GTEST_SKIP() << "no right to open raw sockets (needs root or CAP_NET_RAW)";
    }
    TIdIcmpClient probe;
    probe.SetIPVersion(TIdIPVersion::Id_IPv6);
    probe.SetHost("::1");
    probe.SetPacketSize(512);
    std::vector<TReplyStatus> replies;
    probe.SetOnReply(
        [&](TIdComponent&, const TReplyStatus& AStatus) { replies.push_back(AStatus); });
    probe.Ping("Echo", 0);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].MessageText, "Echo");
    EXPECT_EQ(replies[0].Kind, TReplyKind::rkEcho);
    EXPECT_EQ(replies[0].SourceAddress, "::1");
    EXPECT_EQ(replies[0].DestinationAddress, "::1");
    EXPECT_EQ(replies[0].ReceivedBytes, 512) << "a raw ICMPv6 socket gives no IPv6 header";
    EXPECT_EQ(replies[0].Sequence, 3489);
    // As with IPv4, loopback shows the request itself first, which never answers.
    EXPECT_EQ(replies[0].IcmpType, 129);
    EXPECT_GT(replies[0].Ttl, 0);
    EXPECT_TRUE(probe.FilterAttached());
}

// ---- a router host in a namespace of its own ----

class RouterLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningAsRoot()) {
            GTEST_SKIP() << "making network namespaces needs root";
        }
        static std::atomic<int> labs{0};
        Name = "rknet" + std::to_string(getpid()) + "x" + std::to_string(labs++);
        ASSERT_EQ(Lab("up " + Name), 0) << "scripts/lab up failed";
        LabIsUp = true;
    }
    void TearDown() override {
        if (LabIsUp) {
            Lab("down " + Name);
        }
    }
    static int Lab(const std::string& AArguments) {
        return std::system((std::string(ROUTERKEEPER_LAB_SCRIPT) + " " + AArguments).c_str());
    }
    void RouterIgnoresEchoes() {
        ASSERT_EQ(Lab("router " + Name + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
    }

    // One ping from the PC's namespace; returns its outcome and how long Ping took.
    TReplyStatus PingRouter(std::int64_t& AElapsedMs, std::int32_t APacketSize = 512,
                            std::shared_ptr<TIdStack> AStack = nullptr, const char* AHost = kRouter,
                            TIdIPVersion AVersion = TIdIPVersion::Id_IPv4) {
        TReplyStatus outcome;
        RunInNamespace(Name + "-pc", [&] {
            TIdIcmpClient probe(AStack);
            probe.SetIPVersion(AVersion);
            probe.SetHost(AHost);
            probe.SetPacketSize(APacketSize);
            int replies = 0;
            probe.SetOnReply([&](TIdComponent&, const TReplyStatus& AStatus) {
                outcome = AStatus;
                ++replies;
            });
            const auto start = Clock::now();
            probe.Ping("Echo", 0);
            AElapsedMs = MillisecondsSince(start);
            FilterWasAttached = probe.FilterAttached();
            if (replies != 1) {
                throw std::runtime_error("OnReply ran " + std::to_string(replies) + " times");
            }
        });
        return outcome;
    }

    // IPv6 on the veth pair: the PC fd00::1, the router fd00::9.
    void AddIPv6() {
        ASSERT_EQ(
            std::system(("ip -n " + Name + "-pc addr add fd00::1/64 dev eth0 nodad && ip -n " +
                         Name + "-rt addr add fd00::9/64 dev eth0 nodad")
                            .c_str()),
            0);
    }

    std::string Name;
    bool LabIsUp = false;
    bool FilterWasAttached = false;
};

TEST_F(RouterLabTest, EchoReplyFromTheRouter) {
    std::int64_t elapsed = 0;
    const auto reply = PingRouter(elapsed);
    EXPECT_EQ(reply.MessageText, "Echo");
    EXPECT_EQ(reply.Kind, TReplyKind::rkEcho);
    EXPECT_EQ(reply.IcmpType, 0);
    EXPECT_EQ(reply.SourceAddress, kRouter);
    EXPECT_EQ(reply.DestinationAddress, kPc);
    EXPECT_EQ(reply.ReceivedBytes, 532);
    EXPECT_EQ(reply.Ttl, 64);
    EXPECT_EQ(reply.Sequence, 3489);
    EXPECT_LT(elapsed, 4000);
}

// The request as the router receives it: IP header from the kernel, ICMP bytes from the probe.
TEST_F(RouterLabTest, RequestOnTheWire) {
    int listener = -1;
    RunInNamespace(Name + "-rt", [&] { listener = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP); });
    ASSERT_GE(listener, 0);
    std::int64_t elapsed = 0;
    PingRouter(elapsed);
    std::vector<std::uint8_t> packet(2000);
    ssize_t received = -1;
    // The listener also holds the router's own reply; the request is the type 8 message.
    for (int tries = 0; tries < 4; ++tries) {
        received = recv(listener, packet.data(), packet.size(), MSG_DONTWAIT);
        if (received >= 28 && packet[20] == 8) {
            break;
        }
    }
    close(listener);
    ASSERT_EQ(received, 532);
    EXPECT_EQ(packet[8], 128) << "time-to-live";
    EXPECT_EQ(packet[9], IPPROTO_ICMP);
    const std::span<const std::uint8_t> icmp(packet.data() + 20, 512);
    EXPECT_EQ(icmp[0], 8);
    EXPECT_EQ(icmp[1], 0);
    EXPECT_EQ(icmp[4] | (icmp[5] << 8), getpid() & 0xFFFF) << "identifier";
    EXPECT_EQ(icmp[6], 0xA1);
    EXPECT_EQ(icmp[7], 0x0D);
    EXPECT_EQ(std::string(icmp.begin() + 12, icmp.begin() + 16), "Echo");
    EXPECT_TRUE(std::all_of(icmp.begin() + 16, icmp.end(), [](std::uint8_t B) { return B == 0; }));
    EXPECT_EQ(InternetChecksum(icmp), 0) << "the checksum must make the message sum to zero";
}

TEST_F(RouterLabTest, TimeoutWhenTheRoutersLinkIsDown) {
    ASSERT_EQ(Lab("power " + Name + " off"), 0);
    std::int64_t elapsed = 0;
    const auto reply = PingRouter(elapsed);
    EXPECT_EQ(reply.MessageText, "Timeout");
    EXPECT_EQ(reply.Kind, TReplyKind::rkTimeout);
    EXPECT_EQ(reply.SourceAddress, "0.0.0.0");
    EXPECT_EQ(reply.ReceivedBytes, 0);
    // Never before the budget (how soon after it is a matter for the benchmark).
    EXPECT_GE(reply.RoundTripMs, 5000U);
    EXPECT_LT(reply.RoundTripMs, 8000U);
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 8000);
}

// A burst of stray ICMP from the router's side for most of the wait: echo replies of another
// program, router advertisements, source quenches, redirects about others, runts. None ends the
// ping, and the time-out still comes when the first budget runs out.
TEST_F(RouterLabTest, ForeignBurstNeitherEndsNorDelaysTheTimeout) {
    RouterIgnoresEchoes();
    PacketInjector injector(Name + "-rt");
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::jthread burst([&] {
        const auto start = Clock::now();
        std::uint16_t foreignSequence = 1;
        // Bounded twice: by a packet count and by time.
        while (!stop && sent < 20000 && MillisecondsSince(start) < 4500) {
            injector.Send(EchoReply(foreignSequence++ == 3489 ? 1 : foreignSequence));
            injector.Send(Stray(9, 0, 16));
            injector.Send(Stray(4, 0, 36));
            injector.Send(Stray(5, 1, 36));
            injector.Send(Stray(0, 0, 4));
            sent += 5;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::int64_t elapsed = 0;
    TReplyStatus reply;
    try {
        reply = PingRouter(elapsed);
    } catch (...) {
        stop = true;
        burst.join();
        throw;
    }
    stop = true;
    burst.join();
    EXPECT_GT(sent.load(), 1000) << "the burst did not run";
    EXPECT_EQ(reply.MessageText, "Timeout");
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 8000);
}

// The same strays first, then the answer: the ping delivers it.
TEST_F(RouterLabTest, OwnAnswerAfterStrayTypesIsDelivered) {
    RouterIgnoresEchoes();
    PacketInjector injector(Name + "-rt");
    std::jthread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::uint8_t type : {9, 4, 10, 200}) {
            injector.Send(Stray(type, 0, 16));
        }
        injector.Send(Stray(0, 0, 4));
        injector.Send(EchoReply(3488));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        injector.Send(EchoReply(3489));
    });
    std::int64_t elapsed = 0;
    const auto reply = PingRouter(elapsed);
    answer.join();
    EXPECT_EQ(reply.MessageText, "Echo");
    EXPECT_EQ(reply.SourceAddress, kRouter);
    EXPECT_EQ(reply.Sequence, 3489);
    EXPECT_EQ(reply.ReceivedBytes, 532);
    EXPECT_LT(elapsed, 4000);
}

// An echo reply whose IP header carries 40 bytes of options still fits the reply buffer.
TEST_F(RouterLabTest, EchoReplyWithIpOptionsIsDelivered) {
    RouterIgnoresEchoes();
    PacketInjector injector(Name + "-rt");
    std::jthread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        injector.Send(EchoReply(3489, 512, 40));
    });
    std::int64_t elapsed = 0;
    const auto reply = PingRouter(elapsed);
    answer.join();
    EXPECT_EQ(reply.MessageText, "Echo");
    EXPECT_EQ(reply.ReceivedBytes, 572);
    EXPECT_LT(elapsed, 4000);
}

// Foreign datagrams of every length around the reply buffer (572 bytes) and beyond, of types in
// and outside the table, arrive before the echo. With the kernel filter they never reach the
// probe; without it (a platform without filters) they reach it cut to the buffer and are passed
// over. Either way the echo that follows is delivered.
TEST_F(RouterLabTest, ForeignDatagramsLongerThanTheReplyBufferNeverEndThePing) {
    RouterIgnoresEchoes();
    PacketInjector injector(Name + "-rt");
    for (const bool filtered : {true, false}) {
        SCOPED_TRACE(filtered ? "filtered" : "unfiltered");
        std::jthread answer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (std::size_t length : {571U, 572U, 573U, 574U, 576U, 1500U}) {
                for (std::uint8_t type : {3, 0, 9, 200}) {
                    std::vector<std::uint8_t> icmp(length - 20, 0x5A);
                    icmp[0] = type;
                    icmp[1] = 4;
                    injector.Send(ScriptedStack::MakeIPv4Packet("192.168.0.254", kPc, 64, icmp));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            injector.Send(EchoReply(3489));
        });
        std::int64_t elapsed = 0;
        const auto reply =
            PingRouter(elapsed, 512, filtered ? nullptr : std::make_shared<UnfilteredStack>());
        answer.join();
        EXPECT_EQ(FilterWasAttached, filtered);
        EXPECT_EQ(reply.MessageText, "Echo");
        EXPECT_EQ(reply.SourceAddress, kRouter);
        EXPECT_EQ(reply.ReceivedBytes, 532);
        EXPECT_LT(elapsed, 4000);
    }
}

// ---- the kernel filter against the decoder's table ----

// The next datagram on a raw socket within the time, if any.
std::optional<std::vector<std::uint8_t>> ReceiveWithin(int ASocket, int AMilliseconds) {
    pollfd watched{ASocket, POLLIN, 0};
    if (poll(&watched, 1, AMilliseconds) <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> datagram(70000);
    const auto length = recv(ASocket, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (length < 0) {
        return std::nullopt;
    }
    datagram.resize(static_cast<std::size_t>(length));
    return datagram;
}

// The ICMP part of what a socket received against the ICMP part sent, checksum aside (IPv4: the
// kernel fills in the IP header's length, identification and checksum).
bool SameMessage(const std::vector<std::uint8_t>& AReceived, std::size_t AReceivedOffset,
                 const std::vector<std::uint8_t>& ASent, std::size_t ASentOffset) {
    if (AReceived.size() < AReceivedOffset || ASent.size() < ASentOffset ||
        AReceived.size() - AReceivedOffset != ASent.size() - ASentOffset) {
        return false;
    }
    for (std::size_t i = 0; i < ASent.size() - ASentOffset; ++i) {
        if (i != 2 && i != 3 && AReceived[AReceivedOffset + i] != ASent[ASentOffset + i]) {
            return false;
        }
    }
    return true;
}

std::size_t IPv4HeaderBytes(const std::vector<std::uint8_t>& APacket) {
    return APacket.empty() ? 0 : static_cast<std::size_t>(APacket[0] & 0x0F) * 4;
}

// Sends each fixture, then a sentinel that every filter passes, and reads both a plain raw
// socket and one filtered for kFixtureSequence: the plain one shows that the kernel delivered
// the fixture at all, the filtered one shows the fixture before the sentinel exactly when the
// decoder takes it as the answer.
void RunFilterTable(const std::string& APcNamespace, TIdIPVersion AVersion,
                    const std::vector<PacketFixture>& AFixtures,
                    const std::function<void(const std::vector<std::uint8_t>&)>& ASend,
                    const std::vector<std::uint8_t>& ASentinel) {
    const bool ipv6 = AVersion == TIdIPVersion::Id_IPv6;
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const int protocol = ipv6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    auto stack = MakePosixStack();
    int plain = -1;
    int filtered = -1;
    RunInNamespace(APcNamespace, [&] {
        plain = socket(family, SOCK_RAW, protocol);
        filtered = socket(family, SOCK_RAW, protocol);
    });
    ASSERT_GE(plain, 0);
    ASSERT_GE(filtered, 0);
    ASSERT_TRUE(stack->AttachFilter(filtered, AnswerFilter(AVersion, FixturePing(AVersion), ipv6)))
        << stack->LastError();
    auto matches = [&](const std::vector<std::uint8_t>& AReceived,
                       const std::vector<std::uint8_t>& ASent) {
        const std::size_t sentAt = ipv6 ? 0 : IPv4HeaderBytes(ASent);
        return SameMessage(AReceived, ipv6 ? 0 : IPv4HeaderBytes(AReceived), ASent, sentAt);
    };
    // Reads until a datagram that matches; false when none came in time.
    auto awaitOn = [&](int ASocket, const std::vector<std::uint8_t>& AWanted, bool& ASawFixture,
                       const std::vector<std::uint8_t>* AFixture) {
        const auto start = Clock::now();
        while (MillisecondsSince(start) < 1000) {
            const auto got = ReceiveWithin(ASocket, 200);
            if (!got) {
                continue;
            }
            if (AFixture && matches(*got, *AFixture)) {
                ASawFixture = true;
            }
            if (matches(*got, AWanted)) {
                return true;
            }
        }
        return false;
    };
    int delivered = 0;
    int passed = 0;
    for (const auto& fixture : AFixtures) {
        SCOPED_TRACE(fixture.Name);
        ASend(fixture.Bytes);
        bool unused = false;
        if (!awaitOn(plain, fixture.Bytes, unused, nullptr)) {
            // The kernel itself keeps some runts from raw sockets: nothing there to filter.
            EXPECT_FALSE(fixture.Answer) << "an answer never reached the host";
            continue;
        }
        ++delivered;
        ASend(ASentinel);
        bool sawFixture = false;
        ASSERT_TRUE(awaitOn(filtered, ASentinel, sawFixture, &fixture.Bytes))
            << "the sentinel did not pass the filter";
        ASSERT_TRUE(awaitOn(plain, ASentinel, unused, nullptr));
        EXPECT_EQ(sawFixture, fixture.Answer)
            << (fixture.Answer ? "the filter dropped an answer" : "the filter passed a stranger");
        passed += sawFixture ? 1 : 0;
    }
    close(plain);
    close(filtered);
    const auto answers = std::count_if(AFixtures.begin(), AFixtures.end(),
                                       [](const PacketFixture& F) { return F.Answer; });
    EXPECT_EQ(passed, answers);
    EXPECT_GT(delivered, static_cast<int>(AFixtures.size()) - 5) << "most fixtures must arrive";
}

TEST_F(RouterLabTest, KernelFilterPassesExactlyTheAnswersOfTheTable) {
    PacketInjector injector(Name + "-rt");
    std::vector<std::uint8_t> icmp(64, 0);
    BuildEchoRequest(icmp, 0, kFixtureIdentifier, kFixtureSequence, 0, "SENTINEL");
    const auto sentinel = ScriptedStack::MakeIPv4Packet(kRouter, kPc, 64, icmp);
    RunFilterTable(
        Name + "-pc", TIdIPVersion::Id_IPv4, routerkeeper::net::testing::IPv4Fixtures(),
        [&](const std::vector<std::uint8_t>& APacket) { injector.Send(APacket); }, sentinel);
}

TEST_F(RouterLabTest, KernelFilterPassesExactlyTheAnswersOfTheIPv6Table) {
    AddIPv6();
    IcmpV6Injector injector(Name + "-rt");
    std::vector<std::uint8_t> sentinel(64, 0);
    BuildEchoRequest(sentinel, 129, kFixtureIdentifier, kFixtureSequence, 0, "SENTINEL");
    RunFilterTable(
        Name + "-pc", TIdIPVersion::Id_IPv6, routerkeeper::net::testing::IPv6Fixtures(),
        [&](const std::vector<std::uint8_t>& AMessage) { injector.Send(AMessage, "fd00::1"); },
        sentinel);
}

// ---- IPv6 over the veth pair ----

TEST_F(RouterLabTest, IPv6EchoReplyFromTheRouter) {
    AddIPv6();
    std::int64_t elapsed = 0;
    const auto reply = PingRouter(elapsed, 512, nullptr, "fd00::9", TIdIPVersion::Id_IPv6);
    EXPECT_EQ(reply.MessageText, "Echo");
    EXPECT_EQ(reply.Kind, TReplyKind::rkEcho);
    EXPECT_EQ(reply.IcmpType, 129);
    EXPECT_EQ(reply.SourceAddress, "fd00::9");
    EXPECT_EQ(reply.DestinationAddress, "fd00::1");
    EXPECT_EQ(reply.ReceivedBytes, 512);
    EXPECT_EQ(reply.Ttl, 64);
    EXPECT_EQ(reply.Sequence, 3489);
    EXPECT_TRUE(FilterWasAttached);
    EXPECT_LT(elapsed, 4000);
}

// The router has no route onwards and says so: "no route to destination" about the request.
TEST_F(RouterLabTest, IPv6UnreachableFromTheRouterAnswersThePing) {
    AddIPv6();
    ASSERT_EQ(Lab("router " + Name + " sysctl -qw net.ipv6.conf.all.forwarding=1"), 0);
    ASSERT_EQ(Lab("exec " + Name + " ip -6 route add fd01::/64 via fd00::9"), 0);
    std::int64_t elapsed = 0;
    const auto reply = PingRouter(elapsed, 512, nullptr, "fd01::1", TIdIPVersion::Id_IPv6);
    EXPECT_EQ(reply.Kind, TReplyKind::rkUnreachable);
    EXPECT_EQ(reply.IcmpType, 1);
    EXPECT_EQ(reply.IcmpCode, 0);
    EXPECT_EQ(reply.MessageText, "no route to destination");
    EXPECT_EQ(reply.SourceAddress, "fd00::9");
    EXPECT_EQ(reply.Sequence, 3489);
    EXPECT_LT(elapsed, 4000);
}

TEST_F(RouterLabTest, IPv6TimeoutWhenTheRouterIgnoresEchoes) {
    AddIPv6();
    ASSERT_EQ(Lab("router " + Name + " sysctl -qw net.ipv6.icmp.echo_ignore_all=1"), 0);
    std::int64_t elapsed = 0;
    const auto reply = PingRouter(elapsed, 512, nullptr, "fd00::9", TIdIPVersion::Id_IPv6);
    EXPECT_EQ(reply.Kind, TReplyKind::rkTimeout);
    EXPECT_EQ(reply.MessageText, "Timeout");
    EXPECT_EQ(reply.SourceAddress, "::0");
    EXPECT_EQ(reply.DestinationAddress, "::0");
    EXPECT_GE(reply.RoundTripMs, 5000U);
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 8000);
}

// ---- the three ways to the network ----

const char* WayName(TIdSocketWay AWay) {
    switch (AWay) {
    case TIdSocketWay::Raw:
        return "raw";
    case TIdSocketWay::IcmpDatagram:
        return "datagram";
    case TIdSocketWay::Helper:
        return "helper";
    }
    return "?";
}

// The lab with the PC's socket layer held to one way. The datagram way needs the PC namespace's
// ping_group_range open (the range belongs to the namespace); the helper way uses the helper of
// this build, started by root, which opens its raw sockets and then holds nothing.
class WayLabTest : public RouterLabTest, public ::testing::WithParamInterface<TIdSocketWay> {
protected:
    void SetUp() override {
        RouterLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const char* range = GetParam() == TIdSocketWay::IcmpDatagram ? "0 2147483647" : "1 0";
        ASSERT_EQ(Lab("exec " + Name + " sysctl -qw net.ipv4.ping_group_range='" + range + "'"), 0);
    }

    // One ping from the PC on the way; its outcome. The wait is short: a forged answer either
    // ends it at once or not at all.
    TReplyStatus PingOnTheWay(const char* AHost, TIdIPVersion AVersion, std::int32_t AWaitMs,
                              TIdSocketWay AWay) {
        TReplyStatus outcome;
        RunInNamespace(Name + "-pc", [&] {
            TIdIcmpClient probe(MakePosixStack({AWay}));
            probe.SetIPVersion(AVersion);
            probe.SetHost(AHost);
            probe.SetPacketSize(512);
            probe.SetReceiveTimeout(AWaitMs);
            probe.Ping("Echo", 0);
            outcome = probe.ReplyStatus();
            if (probe.SocketWay() != AWay) {
                throw std::runtime_error(std::string("the ping took the way ") +
                                         WayName(probe.SocketWay()));
            }
        });
        return outcome;
    }
};

// Waits in the router's namespace for the PC's echo request with the probe's sequence number and
// gives its ICMP bytes: what a host on the link sees, the identifier the way chose included.
std::optional<std::vector<std::uint8_t>> CatchRequest(int AListener, bool AIPv6) {
    const auto start = Clock::now();
    while (MillisecondsSince(start) < 3000) {
        const auto got = ReceiveWithin(AListener, 200);
        if (!got) {
            continue;
        }
        const std::size_t at = AIPv6 ? 0 : IPv4HeaderBytes(*got);
        if (got->size() >= at + 8 && (*got)[at] == (AIPv6 ? 128 : 8) && (*got)[at + 6] == 0xA1 &&
            (*got)[at + 7] == 0x0D) {
            return std::vector<std::uint8_t>(got->begin() + static_cast<std::ptrdiff_t>(at),
                                             got->end());
        }
    }
    return std::nullopt;
}

enum class Forgery { RequestWithTheSequence, ReplyWithAnotherIdentifier, ReplyFromAnotherAddress };

struct ForgeryCase {
    TIdSocketWay Way;
    Forgery Kind;
    bool IPv6;
};

std::string ForgeryName(const ::testing::TestParamInfo<ForgeryCase>& AInfo) {
    static const char* const kinds[] = {"RequestWithTheSequence", "ReplyWithAnotherIdentifier",
                                        "ReplyFromAnotherAddress"};
    return std::string(WayName(AInfo.param.Way)) + "_" + kinds[static_cast<int>(AInfo.param.Kind)] +
           (AInfo.param.IPv6 ? "_IPv6" : "_IPv4");
}

class ForgedAnswerTest : public RouterLabTest, public ::testing::WithParamInterface<ForgeryCase> {};

// The router is dead to echoes; a host of the link sees the request and answers in its place
// with the probe's own numbers. No forgery may end the check: each one times out, on every way.
TEST_P(ForgedAnswerTest, TimesOut) {
    const ForgeryCase forged = GetParam();
    const char* range = forged.Way == TIdSocketWay::IcmpDatagram ? "0 2147483647" : "1 0";
    ASSERT_EQ(Lab("exec " + Name + " sysctl -qw net.ipv4.ping_group_range='" + range + "'"), 0);
    RouterIgnoresEchoes();
    if (forged.IPv6) {
        AddIPv6();
        ASSERT_EQ(Lab("router " + Name + " sysctl -qw net.ipv6.icmp.echo_ignore_all=1"), 0);
        ASSERT_EQ(Lab("router " + Name + " ip addr add fd00::7/64 dev eth0 nodad"), 0);
    }
    int listener = -1;
    int forger = -1;
    RunInNamespace(Name + "-rt", [&] {
        listener = forged.IPv6 ? socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6)
                               : socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        forger = forged.IPv6 ? socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6)
                             : socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    });
    ASSERT_GE(listener, 0);
    ASSERT_GE(forger, 0);
    if (forged.IPv6 && forged.Kind == Forgery::ReplyFromAnotherAddress) {
        sockaddr_in6 other{};
        other.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "fd00::7", &other.sin6_addr);
        ASSERT_EQ(bind(forger, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    }
    std::atomic<bool> sentForgery{false};
    std::jthread attacker([&] {
        const auto request = CatchRequest(listener, forged.IPv6);
        if (!request) {
            return;
        }
        std::vector<std::uint8_t> icmp = *request;
        const std::uint8_t reply = forged.IPv6 ? 129 : 0;
        switch (forged.Kind) {
        case Forgery::RequestWithTheSequence:
            break; // the request itself, identifier and sequence number unchanged
        case Forgery::ReplyWithAnotherIdentifier:
            icmp[0] = reply;
            icmp[4] ^= 0x01;
            break;
        case Forgery::ReplyFromAnotherAddress:
            icmp[0] = reply;
            break;
        }
        if (forged.IPv6) {
            sockaddr_in6 target{};
            target.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "fd00::1", &target.sin6_addr);
            sendto(forger, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&target),
                   sizeof target);
        } else {
            icmp[2] = icmp[3] = 0;
            const std::uint16_t checksum = InternetChecksum(icmp);
            icmp[2] = static_cast<std::uint8_t>(checksum);
            icmp[3] = static_cast<std::uint8_t>(checksum >> 8);
            const char* from =
                forged.Kind == Forgery::ReplyFromAnotherAddress ? "192.168.0.7" : kRouter;
            const auto packet = ScriptedStack::MakeIPv4Packet(from, kPc, 64, icmp);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            inet_pton(AF_INET, kPc, &target.sin_addr);
            sendto(forger, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
                   sizeof target);
        }
        sentForgery = true;
    });
    TReplyStatus outcome;
    const auto start = Clock::now();
    RunInNamespace(Name + "-pc", [&] {
        TIdIcmpClient probe(MakePosixStack({forged.Way}));
        probe.SetIPVersion(forged.IPv6 ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4);
        probe.SetHost(forged.IPv6 ? "fd00::9" : kRouter);
        probe.SetPacketSize(512);
        probe.SetReceiveTimeout(1500);
        probe.Ping("Echo", 0);
        outcome = probe.ReplyStatus();
        EXPECT_EQ(probe.SocketWay(), forged.Way);
    });
    const auto elapsed = MillisecondsSince(start);
    attacker.join();
    close(listener);
    close(forger);
    ASSERT_TRUE(sentForgery) << "the request never reached the router's link";
    EXPECT_EQ(outcome.Kind, TReplyKind::rkTimeout)
        << outcome.MessageText << " from " << outcome.SourceAddress;
    EXPECT_EQ(outcome.MessageText, "Timeout");
    EXPECT_GE(elapsed, 1500);
}

std::vector<ForgeryCase> ForgeryCases() {
    std::vector<ForgeryCase> cases;
    for (const TIdSocketWay way :
         {TIdSocketWay::Raw, TIdSocketWay::IcmpDatagram, TIdSocketWay::Helper}) {
        for (const Forgery kind :
             {Forgery::RequestWithTheSequence, Forgery::ReplyWithAnotherIdentifier,
              Forgery::ReplyFromAnotherAddress}) {
            for (const bool ipv6 : {false, true}) {
                cases.push_back({way, kind, ipv6});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryWay, ForgedAnswerTest, ::testing::ValuesIn(ForgeryCases()),
                         ForgeryName);

// What the kernel delivers to every way gives the same reply status on each: the router's echo
// reply (IPv4 and IPv6), the IPv6 router's report that it has no route (an ICMPv6 error report
// quotes the request, so it answers), the IPv4 one (read at bytes 14 and 15, so it does not), and
// the silence of a router whose link is down. The round trip alone may differ.
TEST_P(WayLabTest, SameReplyStatusAsTheRawWay) {
    AddIPv6();
    ASSERT_EQ(Lab("router " + Name + " sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(Lab("router " + Name + " sysctl -qw net.ipv6.conf.all.forwarding=1"), 0);
    ASSERT_EQ(Lab("exec " + Name + " ip route add 10.9.0.0/16 via 192.168.0.9"), 0);
    ASSERT_EQ(Lab("exec " + Name + " ip -6 route add fd01::/64 via fd00::9"), 0);
    struct Case {
        const char* Host;
        TIdIPVersion Version;
        TReplyKind Kind;
    };
    const Case cases[] = {
        {kRouter, TIdIPVersion::Id_IPv4, TReplyKind::rkEcho},
        {"fd00::9", TIdIPVersion::Id_IPv6, TReplyKind::rkEcho},
        {"fd01::1", TIdIPVersion::Id_IPv6, TReplyKind::rkUnreachable},
        {"10.9.0.1", TIdIPVersion::Id_IPv4, TReplyKind::rkTimeout},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.Host);
        const auto raw = PingOnTheWay(item.Host, item.Version, 1000, TIdSocketWay::Raw);
        const auto other = PingOnTheWay(item.Host, item.Version, 1000, GetParam());
        EXPECT_EQ(raw.Kind, item.Kind) << raw.MessageText;
        EXPECT_EQ(other.Kind, raw.Kind);
        EXPECT_EQ(other.MessageText, raw.MessageText);
        EXPECT_EQ(other.ReceivedBytes, raw.ReceivedBytes);
        EXPECT_EQ(other.SourceAddress, raw.SourceAddress);
        EXPECT_EQ(other.DestinationAddress, raw.DestinationAddress);
        EXPECT_EQ(other.IcmpType, raw.IcmpType);
        EXPECT_EQ(other.IcmpCode, raw.IcmpCode);
        EXPECT_EQ(other.Sequence, raw.Sequence);
        EXPECT_EQ(other.Ttl, raw.Ttl);
    }
    ASSERT_EQ(Lab("power " + Name + " off"), 0);
    const auto raw = PingOnTheWay(kRouter, TIdIPVersion::Id_IPv4, 1000, TIdSocketWay::Raw);
    const auto other = PingOnTheWay(kRouter, TIdIPVersion::Id_IPv4, 1000, GetParam());
    EXPECT_EQ(raw.Kind, TReplyKind::rkTimeout);
    EXPECT_EQ(other.Kind, TReplyKind::rkTimeout);
    EXPECT_EQ(other.SourceAddress, raw.SourceAddress);
}

// The raw way is the reference the others are held to.
INSTANTIATE_TEST_SUITE_P(OtherWays, WayLabTest,
                         ::testing::Values(TIdSocketWay::IcmpDatagram, TIdSocketWay::Helper),
                         [](const auto& AInfo) { return std::string(WayName(AInfo.param)); });

} // namespace
