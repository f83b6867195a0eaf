// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The probe over the scripted socket layer: the request on the wire, the sequence rules, the wait
// with its budget, the time-out state, the socket's life and OnReply.

#include "IdIcmpClient.h"
#include "ScriptedStack.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace routerkeeper::net;
using routerkeeper::net::testing::ScriptedOperation;
using routerkeeper::net::testing::ScriptedStack;

namespace {

// Exercises the ping client against a scripted socket layer and clock, so that the expected
// milliseconds are exact. A test first queues packets, time-outs or failures and then calls Ping,
// which runs the whole exchange before it returns. Afterwards the test reads the sent bytes and
// the waits from Stack, and the outcomes from Replies. The IPv6, packet size and socket failure
// fixtures build on this one. A fresh probe starts at sequence number 3489, which several tests
// write out as bytes. The tests near the end call the checksum, tick and real clock code directly.
class ProbeTest : public ::testing::Test {
protected:
    ProbeTest() {
        Probe.SetHost("192.168.0.9");
        Probe.SetPacketSize(512);
        Probe.SetOnReply([this](TIdComponent& ASender, const TReplyStatus& AStatus) {
            EXPECT_EQ(&ASender, &Probe);
            // The analyzer loses track of the fixture behind the captured this.
            // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
            EXPECT_EQ(&AStatus, &Probe.ReplyStatus()) << "the probe's one status object";
            EXPECT_FALSE(Probe.SocketIsOpen()) << "OnReply runs after the socket is closed";
            // The copy is needed because the probe hands over the same status object for each
            // ping; kept references would all show the last outcome.
            Replies.push_back(AStatus);
        });
    }

    // Builds an echo reply with the request builder by passing type 0. The identifier is the
    // scripted process id cut to 16 bits, the same one the probe uses, so a sequence number other
    // than the running one is what makes the packet foreign.
    std::vector<std::uint8_t> EchoFromRouter(std::uint16_t ASequence, std::uint32_t ATimeStamp) {
        std::vector<std::uint8_t> icmp(512, 0);
        BuildEchoRequest(icmp, 0, static_cast<std::uint16_t>(Stack->ProcessId()), ASequence,
                         ATimeStamp, "Echo");
        return ScriptedStack::MakeIPv4Packet("192.168.0.9", "192.168.0.1", 64, icmp);
    }

    // Bytes after type and code stay zero, so an error report built here quotes sequence number 0
    // and does not match a ping numbered 3489. AIcmpBytes must be at least 2, because type and
    // code are written without a check.
    std::vector<std::uint8_t> StrayIcmp(std::uint8_t AType, std::uint8_t ACode,
                                        std::size_t AIcmpBytes = 36) {
        std::vector<std::uint8_t> icmp(AIcmpBytes, 0);
        icmp[0] = AType;
        icmp[1] = ACode;
        return ScriptedStack::MakeIPv4Packet("192.168.0.77", "192.168.0.1", 255, icmp);
    }

    // Must stay declared before Probe: members are initialised in declaration order, and Probe's
    // initialiser reads both Stack and its clock.
    std::shared_ptr<ScriptedStack> Stack = std::make_shared<ScriptedStack>();
    TIdIcmpClient Probe{Stack, Stack->Clock()};
    std::vector<TReplyStatus> Replies;
};

// The scripted stack and clock handed over at construction drive every ping, and no socket is
// left open on them once the pings are over.
TEST(ScriptedStackTest, StackAndClockGivenAtConstructionDriveThePings) {
    auto stack = std::make_shared<ScriptedStack>();
    std::vector<TReplyStatus> replies;
    TIdIcmpClient probe(stack, stack->Clock());
    EXPECT_EQ(probe.Stack(), stack);
    EXPECT_EQ(probe.Clock(), stack->Clock());
    probe.SetHost("192.168.0.9");
    probe.SetOnReply(
        [&](TIdComponent&, const TReplyStatus& AStatus) { replies.push_back(AStatus); });
    // The script is used up in order: the first ping takes the echo after 42 ms, the second takes
    // the time-out.
    stack->QueueEchoReply("192.168.0.9", 42, 255);
    stack->QueueTimeout();
    probe.Ping("Echo", 0);
    probe.Ping("Echo", 0);
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0].MessageText, "Echo");
    EXPECT_EQ(replies[0].RoundTripMs, 42U);
    EXPECT_EQ(replies[0].Ttl, 255);
    EXPECT_EQ(replies[1].MessageText, "Timeout");
    // The default budget of 5000 ms is reported as the round trip of a ping that got no answer.
    EXPECT_EQ(replies[1].RoundTripMs, 5000U);
    EXPECT_EQ(stack->Sent().size(), 2U);
    EXPECT_EQ(stack->OpenSockets(), 0);
}

// Without a stack or a clock (or given null ones) a probe makes the real ones for itself: nothing
// is shared between probes, so no probe sees another's sockets, helper or clock.
TEST(ProbeDefaultsTest, WithoutAStackOrClockEachProbeMakesTheRealOnes) {
    const std::shared_ptr<TIdStack> posix = MakePosixStack();
    // typeid on a reference to a polymorphic object gives its dynamic type, so the loop below can
    // compare concrete stack classes without naming them.
    const TIdStack& posixStack = *posix;
    TIdIcmpClient first;
    // Both ways of leaving the arguments out are covered: the default constructor and explicit
    // null pointers must lead to the same kind of stack and clock.
    TIdIcmpClient second(nullptr, nullptr);
    for (const TIdIcmpClient* probe : {&first, &second}) {
        ASSERT_NE(probe->Stack(), nullptr);
        const TIdStack& stack = *probe->Stack();
        EXPECT_EQ(typeid(stack), typeid(posixStack));
        EXPECT_NE(dynamic_cast<TIdMonotonicClock*>(probe->Clock().get()), nullptr);
    }
    EXPECT_NE(first.Stack(), second.Stack());
    EXPECT_NE(first.Clock(), second.Clock());
}

// A socket layer that cannot be brought up at all (on Windows: no usable Winsock).
class UnusableStack final : public TIdStack {
public:
    // This result is what the constructor has to act on. The other overrides return failure values
    // and exist because the interface requires them.
    bool Initialize() override { return false; }
    TIdStackSocketHandle NewRawSocket(TIdIPVersion, int) override { return Id_INVALID_SOCKET; }
    bool SetSocketOption(TIdStackSocketHandle, TIdSocketOption, std::int32_t) override {
        return false;
    }
    std::ptrdiff_t SendTo(TIdStackSocketHandle, std::span<const std::uint8_t>,
                          const std::array<std::uint8_t, 4>&, std::uint16_t) override {
        return -1;
    }
    std::ptrdiff_t SendToIPv6(TIdStackSocketHandle, std::span<const std::uint8_t>,
                              const std::array<std::uint8_t, 16>&, std::uint16_t) override {
        return -1;
    }
    int WaitReadable(TIdStackSocketHandle, std::int32_t) override { return -1; }
    int WaitReadableUntil(TIdStackSocketHandle, std::uint64_t) override { return -1; }
    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle, std::span<std::uint8_t>,
                               TIdDatagramInfo&) override {
        return -1;
    }
    std::optional<std::string> ResolveHostName(std::string_view, TIdIPVersion) override {
        return std::nullopt;
    }
    void Close(TIdStackSocketHandle) override {}
    int LastError() const override { return 10091; }
    std::uint32_t ProcessId() const override { return 1; }
};

TEST(ProbeDefaultsTest, ConstructionFailsWhenTheSocketLayerCannotStart) {
    // Caught by hand rather than with EXPECT_THROW, since the message text is part of what is
    // checked. ADD_FAILURE does not leave the test, so the last check runs in either case.
    try {
        TIdIcmpClient probe(std::make_shared<UnusableStack>());
        ADD_FAILURE() << "constructed";
    } catch (const EIdStackInitializationFailed& error) {
        EXPECT_STREQ(error.what(), "Winsock Initialization Error.");
    }
    EXPECT_NO_THROW(TIdIcmpClient{});
}

TEST_F(ProbeTest, FirstRequestOnTheWire) {
    // Has a bit set above the low 16, so the test shows that the identifier is cut: 0x0001BEEF
    // becomes 0xBEEF and goes out as EF BE.
    Stack->SetProcessId(0x0001BEEF);
    // Four different bytes make the order of the time stamp visible: 0x11223344 goes out as 44 33
    // 22 11 in bytes 8 to 11.
    Stack->Clock()->Set(0x11223344);
    Stack->QueueTimeout();
    Probe.Ping("Echo", 0);

    ASSERT_EQ(Stack->Sent().size(), 1U);
    const auto& sent = Stack->Sent()[0];
    const auto& bytes = sent.Bytes;
    ASSERT_EQ(bytes.size(), 512U);
    EXPECT_EQ(sent.Address, (std::array<std::uint8_t, 4>{192, 168, 0, 9}));
    EXPECT_EQ(sent.Port, 0);
    EXPECT_EQ(bytes[0], 8);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[4], 0xEF) << "identifier: low 16 bits of the process id, LSB first";
    EXPECT_EQ(bytes[5], 0xBE);
    EXPECT_EQ(bytes[6], 0xA1) << "3489, least significant byte first";
    EXPECT_EQ(bytes[7], 0x0D);
    EXPECT_EQ(bytes[8], 0x44);
    EXPECT_EQ(bytes[9], 0x33);
    EXPECT_EQ(bytes[10], 0x22);
    EXPECT_EQ(bytes[11], 0x11);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "Echo");
    // Data starts at byte 12 and "Echo" takes four bytes, so padding runs from 16 to the end of
    // the 512-byte message.
    for (std::size_t i = 16; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], 0) << "padding at " << i;
    }
    EXPECT_EQ(InternetChecksum(bytes), 0) << "a message with its checksum sums to zero";
    // The probe's own buffer still holds the request after the ping has ended, checksum included.
    EXPECT_EQ(std::equal(bytes.begin(), bytes.end(), Probe.RequestBuffer().begin()), true);
}

// Byte order of the checksum as the standard writes it: the big-endian one's-complement sum.
TEST_F(ProbeTest, ChecksumIsTheStandardInternetChecksum) {
    Stack->QueueTimeout();
    Probe.Ping("Echo", 0);
    const auto& bytes = Stack->Sent()[0].Bytes;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // The word at offset 2 is the checksum field itself. It counts as zero because the sender
        // computes the sum before filling it in. Reading bytes[i + 1] stays in range because the
        // message has an even 512 bytes.
        sum += (i == 2) ? 0U : static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
    }
    // One fold can produce a new carry, hence the loop: 0x2FFFF gives 0xFFFF + 2 = 0x10001, and a
    // second pass gives 0x0002.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const auto expected = static_cast<std::uint16_t>(~sum);
    EXPECT_EQ((bytes[2] << 8) | bytes[3], expected);
}

TEST_F(ProbeTest, EveryRequestGoesOutWithOutgoingTtlOnAFreshSocket) {
    Stack->QueueEchoReply("192.168.0.9", 3);
    Stack->QueueTimeout();
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    // Two sockets opened and none left open means that the first was closed before the second
    // ping, after an echo as well as after a time-out.
    EXPECT_EQ(Stack->SocketsOpened(), 2);
    EXPECT_EQ(Stack->OpenSockets(), 0);
    // One option per ping: the TTL has to be set again each time, because a new socket does not
    // inherit it from the closed one.
    ASSERT_EQ(Stack->OptionsSet().size(), 2U);
    for (const auto& set : Stack->OptionsSet()) {
        EXPECT_EQ(set.Option, TIdSocketOption::IpTimeToLive);
        EXPECT_EQ(set.Value, 128);
    }
}

TEST_F(ProbeTest, SequenceRunsOnAndWraps) {
    // Nothing is queued, so these pings end in time-outs. They still call OnReply and still use up
    // a sequence number.
    for (int i = 0; i < 3; ++i) {
        Probe.Ping("Echo", 0);
    }
    ASSERT_EQ(Replies.size(), 3U);
    EXPECT_EQ(Replies[0].Sequence, 3489);
    EXPECT_EQ(Replies[1].Sequence, 3490);
    EXPECT_EQ(Replies[2].Sequence, 3491);
    EXPECT_EQ(Probe.SequenceNumber(), 3492);

    // A nonzero argument replaces the running number, and counting goes on from there.
    Probe.Ping("Echo", 65535);
    EXPECT_EQ(Stack->Sent().back().Bytes[6], 0xFF);
    EXPECT_EQ(Stack->Sent().back().Bytes[7], 0xFF);
    EXPECT_EQ(Probe.SequenceNumber(), 0) << "65535 + 1 wraps to 0";
    // An argument of 0 means "use the running number". The request carries 0 here because the
    // counter has just wrapped to 0, not because 0 was passed.
    Probe.Ping("Echo", 0);
    EXPECT_EQ(Stack->Sent().back().Bytes[6], 0);
    EXPECT_EQ(Stack->Sent().back().Bytes[7], 0);
    EXPECT_EQ(Probe.SequenceNumber(), 1);
}

TEST_F(ProbeTest, SequenceArgumentReplacesTheRunningNumber) {
    Stack->QueueEchoReply("192.168.0.9", 2);
    // The number 7 is used for this request, comes back in the status, and leaves 8 as the next
    // running number.
    Probe.Ping("Echo", 7);
    EXPECT_EQ(Stack->Sent()[0].Bytes[6], 7);
    EXPECT_EQ(Stack->Sent()[0].Bytes[7], 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].Sequence, 7);
    EXPECT_EQ(Replies[0].MessageText, "Echo");
    EXPECT_EQ(Probe.SequenceNumber(), 8);
}

TEST_F(ProbeTest, EchoReplyFromTheRouter) {
    Stack->QueueEchoReply("192.168.0.9", 17, 63);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    const auto& reply = Replies[0];
    EXPECT_EQ(reply.Kind, TReplyKind::rkEcho);
    EXPECT_EQ(reply.MessageText, "Echo");
    EXPECT_EQ(reply.SourceAddress, "192.168.0.9");
    // The length covers the IPv4 header too: 20 + 512 = 532.
    EXPECT_EQ(reply.ReceivedBytes, 532);
    EXPECT_EQ(reply.Ttl, 63);
    EXPECT_EQ(reply.RoundTripMs, 17U);
    EXPECT_EQ(reply.Sequence, 3489);
}

TEST_F(ProbeTest, TimeoutStateOnTheFirstPingAndAfterAGoodOne) {
    Stack->QueueTimeout();
    // The echo in the middle fills address, length and TTL with real values, so the third ping
    // shows that a time-out resets them instead of leaving the earlier answer's.
    Stack->QueueEchoReply("192.168.0.9", 4, 64);
    Stack->QueueTimeout();
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 3U);
    for (std::size_t i : {0U, 2U}) {
        const auto& reply = Replies[i];
        EXPECT_EQ(reply.Kind, TReplyKind::rkTimeout) << i;
        EXPECT_EQ(reply.MessageText, "Timeout") << i;
        EXPECT_EQ(reply.SourceAddress, "0.0.0.0") << i;
        EXPECT_EQ(reply.DestinationAddress, "0.0.0.0") << i;
        EXPECT_EQ(reply.ReceivedBytes, 0) << i;
        EXPECT_EQ(reply.IcmpType, 0) << i;
        EXPECT_EQ(reply.Ttl, 0) << i;
        EXPECT_EQ(reply.RoundTripMs, 5000U) << i;
        // The index doubles as the offset from the first number: reply 0 has 3489 and reply 2 has
        // 3491.
        EXPECT_EQ(reply.Sequence, 3489 + i) << i;
    }
    EXPECT_EQ(Replies[1].MessageText, "Echo");
    // Each ping starts with the full budget; nothing carries over from the ping before.
    EXPECT_EQ(Stack->WaitTimeouts(), (std::vector<std::int32_t>{5000, 5000, 5000}));
}

// Foreign packets of every sort are passed over, and each later wait gets only what is left of
// the first budget: the time-out comes 5000 ms after the wait began, not later.
TEST_F(ProbeTest, ForeignPacketsNeitherEndNorStretchTheWait) {
    // Each delay counts from the packet before it. The six add up to 4000 ms, which leaves 1000 ms
    // for a seventh wait that nothing ends.
    Stack->QueueRawPacket(EchoFromRouter(1234, 0), 100); // another program's echo
    Stack->QueueRawPacket(StrayIcmp(9, 0), 400);         // router advertisement
    Stack->QueueRawPacket(StrayIcmp(4, 0), 500);         // source quench
    Stack->QueueRawPacket(StrayIcmp(10, 0), 1000);       // router solicitation
    Stack->QueueRawPacket(StrayIcmp(3, 1), 1000);        // unreachable about another
    Stack->QueueRawPacket(StrayIcmp(0, 0, 3), 1000);     // too short to read
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Timeout");
    EXPECT_EQ(Replies[0].RoundTripMs, 5000U);
    // Each entry is 5000 minus the time already spent: 5000 - 100 = 4900, then 4900 - 400 = 4500,
    // and so on down to 1000.
    EXPECT_EQ(Stack->WaitTimeouts(),
              (std::vector<std::int32_t>{5000, 4900, 4500, 4000, 3000, 2000, 1000}));
    // All six packets were taken off the queue, so the time-out is not the result of stopping at
    // the first foreign one.
    EXPECT_EQ(Stack->PendingEvents(), 0U);
    EXPECT_EQ(Probe.SequenceNumber(), 3490);
}

// The millisecond counter truncates at both ends: 4999.001 ms after the wait began it may already
// read 5000 ms later. The end of the budget is judged on the finer clock, and the rest is rounded
// up, so the time-out never comes early.
TEST_F(ProbeTest, BudgetIsNeverCutShortByTruncatedMilliseconds) {
    Stack->Clock()->AdvanceMicroseconds(999); // the wait begins at x.999 ms
    // Arrives at x + 0.999 + 4999.001 = x + 5000.000 ms. The millisecond counter already shows
    // 5000 passed, yet 0.999 ms of the budget remain and are waited for as 1.
    Stack->QueueRawPacketAfterMicroseconds(EchoFromRouter(1, 0), 4'999'001);
    // Arrives 0.001 ms before the deadline. The remainder is again rounded up to 1; rounding down
    // would give 0 and end the wait early.
    Stack->QueueRawPacketAfterMicroseconds(EchoFromRouter(2, 0), 998);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Timeout");
    EXPECT_EQ(Stack->WaitTimeouts(), (std::vector<std::int32_t>{5000, 1, 1}));
    EXPECT_EQ(Replies[0].RoundTripMs, 5000U) << "the wait ends on its deadline, x+5000.999";
}

// The wait is for one deadline, not for whole milliseconds: a packet 0.4 ms before the end leaves
// 0.6 ms to wait, and the time-out comes at 5000 ms on the dot.
TEST_F(ProbeTest, TimeoutComesOnTheDeadline) {
    Stack->QueueRawPacketAfterMicroseconds(EchoFromRouter(1, 0), 4'999'600);
    const std::uint64_t start = Stack->Clock()->Microseconds();
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Timeout");
    // Compared in microseconds because milliseconds would hide the difference: waiting one whole
    // millisecond after the packet at 4,999,600 would end at 5,000,600, which also reads as 5000.
    EXPECT_EQ(Stack->Clock()->Microseconds() - start, 5'000'000U);
    EXPECT_EQ(Replies[0].RoundTripMs, 5000U);
}

TEST_F(ProbeTest, OwnAnswerAfterStrayPacketsIsDelivered) {
    // The name travels with each packet so that a failed check in the loop tells which sort of
    // stray caused it.
    const struct {
        const char* What;
        std::vector<std::uint8_t> Stray;
    } strays[] = {
        {"router advertisement", StrayIcmp(9, 0)},
        {"source quench", StrayIcmp(4, 0)},
        {"router solicitation", StrayIcmp(10, 0)},
        {"unknown type 200", StrayIcmp(200, 0)},
        {"unknown type 255", StrayIcmp(255, 0)},
        {"shorter than header plus 8", StrayIcmp(0, 0, 5)},
        {"foreign echo", EchoFromRouter(999, 0)},
    };
    // Kept beside the probe's own counter, so that the loop notices a stray packet that uses up a
    // number.
    std::uint16_t sequence = Probe.SequenceNumber();
    for (const auto& [what, stray] : strays) {
        Replies.clear();
        Stack->QueueRawPacket(stray, 10);
        Stack->QueueEchoReply("192.168.0.9", 20);
        Probe.Ping("Echo", 0);
        ASSERT_EQ(Replies.size(), 1U) << what;
        EXPECT_EQ(Replies[0].MessageText, "Echo") << what;
        EXPECT_EQ(Replies[0].Sequence, sequence) << what;
        // Measured from the start of the ping, not from the stray packet: 10 + 20 = 30 ms.
        EXPECT_EQ(Replies[0].RoundTripMs, 30U) << what;
        // The pre-increment moves the expected number on for the next round and compares it with
        // the probe's next number at the same time.
        EXPECT_EQ(Probe.SequenceNumber(), ++sequence) << what;
    }
}

TEST_F(ProbeTest, ScriptedUnreachableAnswersThePing) {
    // Both reports are queued before a request exists, yet each has to answer the ping that takes
    // it from the queue: the first 3489, the second 3490.
    Stack->QueueDestinationUnreachable("192.168.0.1", 1, 3);
    Stack->QueueDestinationUnreachable("192.168.0.1", 0, 3);
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 2U);
    EXPECT_EQ(Replies[0].MessageText, "host unreachable;");
    EXPECT_EQ(Replies[0].Kind, TReplyKind::rkUnreachable);
    EXPECT_EQ(Replies[0].SourceAddress, "192.168.0.1");
    EXPECT_EQ(Replies[0].Sequence, 3489);
    EXPECT_EQ(Replies[1].MessageText, "net unreachable;");
    EXPECT_EQ(Replies[1].Sequence, 3490);
}

TEST_F(ProbeTest, UnreachableAboutTheRequestIsDelivered) {
    std::vector<std::uint8_t> icmp(36, 0);
    icmp[0] = 3;
    icmp[1] = 1;
    // Bytes 14 and 15 hold the sequence number of the request being reported, low byte first:
    // 0x0DA1 is 3489. With zeros there, as StrayIcmp leaves them, such a report is passed over.
    icmp[14] = 0xA1;
    icmp[15] = 0x0D;
    Stack->QueueRawPacket(ScriptedStack::MakeIPv4Packet("192.168.0.1", "192.168.0.1", 64, icmp),
                          3000);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].Kind, TReplyKind::rkUnreachable);
    EXPECT_EQ(Replies[0].MessageText, "host unreachable;");
    EXPECT_EQ(Replies[0].SourceAddress, "192.168.0.1");
}

// An answer whose header carries the most options still fits the reply buffer.
TEST_F(ProbeTest, EchoReplyWithIpOptionsIsDelivered) {
    std::vector<std::uint8_t> icmp(512, 0);
    // The identifier has to equal the low 16 bits of the scripted process id, and the sequence
    // number that of the first ping; otherwise the packet would count as foreign and the ping
    // would time out.
    BuildEchoRequest(icmp, 0, 0x4242, 3489, Stack->Clock()->Ticks(), "Echo");
    // The last argument adds 40 bytes of options. With the basic 20 that is 60, the longest header
    // IPv4 allows, so the packet is 60 + 512 = 572 bytes and fills the reply buffer exactly.
    Stack->QueueRawPacket(ScriptedStack::MakeIPv4Packet("192.168.0.9", "192.168.0.1", 64, icmp, 40),
                          8);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Echo");
    EXPECT_EQ(Replies[0].ReceivedBytes, 572);
    EXPECT_EQ(Replies[0].RoundTripMs, 8U);
    EXPECT_EQ(Probe.ReplyBufferSize(), 572U);
}

// Foreign datagrams of every length around the reply buffer (572 bytes with the keeper's
// settings) and far beyond it, of types inside and outside the table, arriving before the echo:
// none ends the ping, none shortens or stretches the wait, and the echo after them is delivered.
TEST_F(ProbeTest, NoForeignDatagramEndsThePing) {
    // Guards the choice of lengths below: if the buffer size changes, 571, 572 and 573 no longer
    // lie around its edge and have to be chosen again.
    ASSERT_EQ(RequestSizeFor(512) + 60, 572U);
    const std::uint8_t types[] = {0, 8, 3, 11, 5, 12, 4, 9, 10, 200};
    // Lengths of the whole datagram including the 20-byte IPv4 header. 27 is one byte short of
    // header plus 8, and 65535 is the largest an IPv4 packet can be.
    const std::size_t lengths[] = {27, 28, 36, 532, 570, 571, 572, 573, 574, 576, 1500, 65535};
    std::uint16_t sequence = Probe.SequenceNumber();
    for (std::uint8_t type : types) {
        for (std::size_t length : lengths) {
            SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(length) + " bytes");
            // The header is taken off because MakeIPv4Packet puts it back. The smallest length,
            // 27, leaves 7 bytes, enough for the type and code written below.
            std::vector<std::uint8_t> icmp(length - 20, 0x5A); // no byte pair names the ping
            icmp[0] = type;
            icmp[1] = 4;
            Replies.clear();
            Stack->QueueRawPacket(
                ScriptedStack::MakeIPv4Packet("192.168.0.254", "192.168.0.1", 64, icmp), 10);
            Stack->QueueEchoReply("192.168.0.9", 20);
            ASSERT_NO_THROW(Probe.Ping("Echo", 0));
            ASSERT_EQ(Replies.size(), 1U);
            EXPECT_EQ(Replies[0].MessageText, "Echo");
            EXPECT_EQ(Replies[0].SourceAddress, "192.168.0.9");
            EXPECT_EQ(Replies[0].ReceivedBytes, 532);
            // The foreign datagram comes after 10 ms and the echo 20 ms later, so a correct wait
            // gives 30 whatever the length.
            EXPECT_EQ(Replies[0].RoundTripMs, 30U);
            // Advances the expected number for each of the 10 x 12 pings. It starts at 3489, so it
            // does not wrap within the test.
            EXPECT_EQ(Replies[0].Sequence, sequence++);
        }
    }
    // Without the echo, the same datagrams leave the time-out of the full budget.
    for (std::size_t length : lengths) {
        std::vector<std::uint8_t> icmp(length - 20, 0x5A);
        icmp[0] = 3;
        // The first datagram comes 1 ms before the budget ends. A further delay of 4999 ms reaches
        // past the deadline, so the ping has to end in a time-out.
        Stack->QueueRawPacket(
            ScriptedStack::MakeIPv4Packet("192.168.0.254", "192.168.0.1", 64, icmp), 4999);
    }
    Replies.clear();
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Timeout");
    EXPECT_EQ(Replies[0].RoundTripMs, 5000U);
    EXPECT_FALSE(Probe.SocketIsOpen());
}

// A report about the request itself that is longer than the buffer ("fragmentation needed"
// quoting more than fits) is read by the bytes that fit and delivered with its real length.
TEST_F(ProbeTest, ReportLongerThanTheBufferIsJudgedByTheBytesThatFit) {
    // With the 20-byte header this makes a 600-byte packet, 28 more than the 572-byte reply buffer
    // holds.
    std::vector<std::uint8_t> icmp(580, 0);
    icmp[0] = 3;
    icmp[1] = 4;
    icmp[14] = 0xA1;
    icmp[15] = 0x0D;
    Stack->QueueRawPacket(ScriptedStack::MakeIPv4Packet("192.168.0.254", "192.168.0.1", 64, icmp),
                          7);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].Kind, TReplyKind::rkUnreachable);
    EXPECT_EQ(Replies[0].MessageText, "Fragmentation Needed and Don't Fragment was Set");
    // The true length of the datagram, not the 572 bytes that were kept. Code that uses this value
    // as a bound for reading the buffer would run past its end.
    EXPECT_EQ(Replies[0].ReceivedBytes, 600);
    EXPECT_EQ(Replies[0].SourceAddress, "192.168.0.254");
}

TEST_F(ProbeTest, ReceiveTimeoutZeroLooksOnceWithoutWaiting) {
    // A budget of 0 still allows one look: a packet that is already there is delivered, and
    // without one the ping times out at once.
    Probe.SetReceiveTimeout(0);
    Stack->QueueEchoReply("192.168.0.9", 0);
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 2U);
    EXPECT_EQ(Replies[0].MessageText, "Echo");
    EXPECT_EQ(Replies[1].MessageText, "Timeout");
    EXPECT_EQ(Replies[1].RoundTripMs, 0U);
    EXPECT_EQ(Stack->WaitTimeouts(), (std::vector<std::int32_t>{0, 0}));
}

TEST_F(ProbeTest, ReceiveTimeoutZeroWithAForeignPacketQueuedEndsAtOnce) {
    Probe.SetReceiveTimeout(0);
    Stack->QueueRawPacket(EchoFromRouter(1, 0), 0);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Timeout");
    // After the foreign packet nothing is left of a zero budget, so there must be no second look.
    EXPECT_EQ(Stack->WaitTimeouts().size(), 1U);
}

TEST_F(ProbeTest, NegativeReceiveTimeoutCountsAsZero) {
    Probe.SetReceiveTimeout(-250);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Timeout");
    // The negative value must not reach the wait itself, since calls such as poll take a negative
    // time-out to mean no limit.
    EXPECT_EQ(Stack->WaitTimeouts(), (std::vector<std::int32_t>{0}));
}

TEST_F(ProbeTest, UnresolvableNameSendsNothing) {
    Probe.SetHost("no-such-router");
    try {
        Probe.Ping("Echo", 0);
        // FAIL leaves the test at once, so the checks after the try block run only when the
        // expected exception was caught.
        FAIL() << "no error";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.LastError(), 11001);
        EXPECT_STREQ(error.what(), "Socket Error # 11001\r\nHost not found.");
    }
    EXPECT_TRUE(Stack->Sent().empty());
    // The name is resolved before a socket is opened, so a failed lookup leaves no socket behind
    // and no sequence number used up.
    EXPECT_EQ(Stack->SocketsOpened(), 0);
    EXPECT_TRUE(Replies.empty());
    EXPECT_EQ(Probe.SequenceNumber(), 3489);
}

TEST_F(ProbeTest, HostNameIsResolvedAndSentToItsAddress) {
    Stack->SetHostAddress("router.lan", "10.1.2.3");
    Probe.SetHost("router.lan");
    Stack->QueueEchoReply("10.1.2.3", 1);
    Probe.Ping("Echo", 0);
    EXPECT_EQ(Stack->Sent()[0].Address, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    ASSERT_EQ(Replies.size(), 1U);
    // The answer is judged against the resolved address; the host name itself does not appear in
    // the status.
    EXPECT_EQ(Replies[0].SourceAddress, "10.1.2.3");
}

TEST_F(ProbeTest, LocalhostAndDottedFormsWithBlanksAreSentWithoutTheResolver) {
    // Covers upper and lower case in localhost, blanks around and inside the parts, and a trailing
    // dot. The pings get no answer, as only the destination addresses matter here.
    for (const char* host : {"LocalHost", " 10. 0 .0.1.", "192.168.0.9."}) {
        Probe.SetHost(host);
        Probe.Ping("Echo", 0);
    }
    // Stays empty because these forms are turned into addresses directly, without a lookup.
    EXPECT_TRUE(Stack->ResolvedNames().empty());
    ASSERT_EQ(Stack->Sent().size(), 3U);
    EXPECT_EQ(Stack->Sent()[0].Address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(Stack->Sent()[1].Address, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
    EXPECT_EQ(Stack->Sent()[2].Address, (std::array<std::uint8_t, 4>{192, 168, 0, 9}));
}

struct SocketFailureCase {
    ScriptedOperation Operation;
    int Code;
    const char* Message;
    // False only for a failed open, where there is no socket to keep. After a later failure the
    // socket stays open and the next ping uses it.
    bool SocketStaysOpen;
};

class ProbeSocketFailureTest : public ProbeTest,
                               public ::testing::WithParamInterface<SocketFailureCase> {};

TEST_P(ProbeSocketFailureTest, FailureEndsThePingWithoutOnReply) {
    const auto& failure = GetParam();
    Stack->QueueFailure(failure.Operation, failure.Code);
    // A receive failure can only show up once the wait has reported something to read; with an
    // empty queue the ping would time out first. Sequence number 1 is foreign, so the packet could
    // not answer the second ping either.
    if (failure.Operation == ScriptedOperation::Receive) {
        Stack->QueueRawPacket(EchoFromRouter(1, 0), 1); // something to receive
    }
    try {
        Probe.Ping("Echo", 0);
        FAIL() << "no error";
    } catch (const EIdException& error) {
        EXPECT_STREQ(error.what(), failure.Message);
        if (const auto* socketError = dynamic_cast<const EIdSocketError*>(&error)) {
            EXPECT_EQ(socketError->LastError(), failure.Code);
            // Checks both directions: code 10038 must arrive as EIdNotASocket, and a socket error
            // with another code must not.
            EXPECT_EQ(failure.Code == 10038, dynamic_cast<const EIdNotASocket*>(&error) != nullptr);
        }
    }
    EXPECT_TRUE(Replies.empty());
    // A ping that fails keeps its number for the next attempt, unlike a time-out, which moves it
    // on.
    EXPECT_EQ(Probe.SequenceNumber(), 3489);
    EXPECT_EQ(Probe.SocketIsOpen(), failure.SocketStaysOpen);

    // The next ping goes through with the same sequence number, on the socket left open.
    Stack->QueueEchoReply("192.168.0.9", 1);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].Sequence, 3489);
    // One socket in total for both outcomes: after a failed open the second ping opens the first
    // real one, and after the other failures it reuses the one left open.
    EXPECT_EQ(Stack->SocketsOpened(), 1);
}

// Code 10040 appears twice on purpose: from sending it gives "Package Size Too Big.", from
// receiving the ordinary socket error text. The message depends on the operation as well as on the
// code.
INSTANTIATE_TEST_SUITE_P(
    Operations, ProbeSocketFailureTest,
    ::testing::Values(
        SocketFailureCase{ScriptedOperation::Open, 10013, "Socket Error # 10013\r\nAccess denied.",
                          false},
        SocketFailureCase{ScriptedOperation::SetOption, 10042,
                          "Socket Error # 10042\r\nBad protocol option.", true},
        SocketFailureCase{ScriptedOperation::Send, 10051,
                          "Socket Error # 10051\r\nNetwork is unreachable.", true},
        SocketFailureCase{ScriptedOperation::Send, 10040, "Package Size Too Big.", true},
        SocketFailureCase{ScriptedOperation::Wait, 10038,
                          "Socket Error # 10038\r\nSocket operation on non-socket.", true},
        SocketFailureCase{ScriptedOperation::Send, 10065,
                          "Socket Error # 10065\r\nNo route to host.", true},
        SocketFailureCase{ScriptedOperation::Receive, 10040,
                          "Socket Error # 10040\r\nMessage too long.", true}));

TEST_F(ProbeTest, OnReplyThatThrowsEndsThePingAfterTheSocketIsClosed) {
    // Replaces the fixture's handler. The status is stored before the throw, so Replies shows that
    // the handler ran exactly once.
    Probe.SetOnReply([this](TIdComponent&, const TReplyStatus& AStatus) {
        EXPECT_FALSE(Probe.SocketIsOpen());
        Replies.push_back(AStatus);
        throw std::runtime_error("handler failed");
    });
    Stack->QueueEchoReply("192.168.0.9", 1);
    EXPECT_THROW(
        {
            try {
                // The inner try checks the message and throws again, so that the EXPECT_THROW
                // around it can still check the type.
                Probe.Ping("Echo", 0);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "handler failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(Replies.size(), 1U);
    // The number moves on only after OnReply has returned, so the next ping would use 3489 again.
    EXPECT_EQ(Probe.SequenceNumber(), 3489) << "not advanced";
    EXPECT_FALSE(Probe.SocketIsOpen());
    EXPECT_EQ(Stack->OpenSockets(), 0);
}

TEST_F(ProbeTest, WithoutOnReplyThePingStillDeliversIntoReplyStatus) {
    // Removes the handler set by the fixture, so the result can only be read from the probe's own
    // status object.
    Probe.SetOnReply(nullptr);
    Stack->QueueEchoReply("192.168.0.9", 9);
    Probe.Ping("Echo", 0);
    EXPECT_EQ(Probe.ReplyStatus().MessageText, "Echo");
    EXPECT_EQ(Probe.ReplyStatus().RoundTripMs, 9U);
    EXPECT_EQ(Probe.SequenceNumber(), 3490);
}

// Fields that an outcome does not set keep their earlier values (IcmpCode is not part of the
// time-out state).
TEST_F(ProbeTest, TimeoutLeavesIcmpCodeOfTheEarlierAnswer) {
    std::vector<std::uint8_t> icmp(36, 0);
    icmp[0] = 3;
    // A nonzero code, so that a value kept through the time-out can be told from one reset to 0.
    icmp[1] = 13;
    icmp[14] = 0xA1;
    icmp[15] = 0x0D;
    Stack->QueueRawPacket(ScriptedStack::MakeIPv4Packet("192.168.0.1", "192.168.0.1", 64, icmp));
    Stack->QueueTimeout();
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    EXPECT_EQ(Replies[1].MessageText, "Timeout");
    EXPECT_EQ(Replies[1].IcmpCode, 13);
}

// A size asked for and data given, with the size and data expected on the wire. PacketSize is
// signed so that negative settings can be tried.
struct PacketSizeCase {
    std::int32_t PacketSize;
    std::string Data;
    std::size_t SentBytes;
    std::string DataOnTheWire;
};

class PacketSizeTest : public ProbeTest, public ::testing::WithParamInterface<PacketSizeCase> {};

// Sizes below the fixed part are raised to it, data that does not fit is cut: never a write out
// of bounds.
TEST_P(PacketSizeTest, RequestIsSizedAndDataCutToFit) {
    const auto& expected = GetParam();
    Probe.SetPacketSize(expected.PacketSize);
    Probe.Ping(expected.Data, 0);
    ASSERT_EQ(Stack->Sent().size(), 1U);
    const auto& bytes = Stack->Sent()[0].Bytes;
    // The exact size also proves the cut: the text comparison below looks only at the bytes
    // expected, which for an empty text is none.
    ASSERT_EQ(bytes.size(), expected.SentBytes);
    EXPECT_EQ(std::string(bytes.begin() + 12,
                          bytes.begin() + 12 +
                              static_cast<std::ptrdiff_t>(expected.DataOnTheWire.size())),
              expected.DataOnTheWire);
    EXPECT_EQ(InternetChecksum(bytes), 0);
    // The reply buffer follows the corrected size, not the one asked for: a setting of 0 sends 12
    // bytes and reserves 12 + 60 = 72.
    EXPECT_EQ(Probe.ReplyBufferSize(), expected.SentBytes + 60);
}

// The fixed part takes 12 bytes, so size 14 leaves room for "Ec" and size 20 for eight of the
// hundred x. The upper limit of 65515 is the IPv4 maximum of 65535 less a 20-byte header; 1 << 30
// is lowered to it.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PacketSizeTest,
    ::testing::Values(PacketSizeCase{512, "Echo", 512, "Echo"},
                      PacketSizeCase{40, "Echo", 40, "Echo"},
                      PacketSizeCase{16, "Echo", 16, "Echo"}, PacketSizeCase{14, "Echo", 14, "Ec"},
                      PacketSizeCase{13, "Echo", 13, "E"}, PacketSizeCase{12, "Echo", 12, ""},
                      PacketSizeCase{0, "Echo", 12, ""}, PacketSizeCase{-5, "Echo", 12, ""},
                      PacketSizeCase{20, std::string(100, 'x'), 20, std::string(8, 'x')},
                      PacketSizeCase{65515, "Echo", 65515, "Echo"},
                      PacketSizeCase{1 << 30, "Echo", 65515, "Echo"}));

// A buffer that shrinks and grows again: bytes that come back are zero, not the old data.
TEST_F(ProbeTest, GrowingTheRequestAgainPadsWithZeros) {
    // Fills bytes 12 to 111 with 'a'. The next request ends at byte 60, so the old letters in 60
    // to 111 would show up in the third one if growing did not clear them.
    Probe.Ping(std::string(100, 'a'), 0);
    Probe.SetPacketSize(60);
    Probe.Ping("Echo", 0);
    Probe.SetPacketSize(512);
    Probe.Ping("Echo", 0);
    const auto& bytes = Stack->Sent()[2].Bytes;
    ASSERT_EQ(bytes.size(), 512U);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "Echo");
    for (std::size_t i = 60; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
}

// Each ping's socket gets the kernel filter for its own sequence number before the request
// leaves; where no filter can be attached the ping goes on as before.
TEST_F(ProbeTest, FilterForTheSequenceIsAttachedBeforeSending) {
    Stack->QueueEchoReply("192.168.0.9", 2);
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Stack->AttachedFilters().size(), 2U);
    // Builds the expected filter from the ping's identity alone. 0x4242 is the identifier that the
    // default scripted process id gives.
    auto filterFor = [](std::uint16_t ASequence) {
        return AnswerFilter(
            TIdIPVersion::Id_IPv4,
            MakePingIdentity(0x4242, ASequence, "192.168.0.9", TIdIPVersion::Id_IPv4), false);
    };
    EXPECT_EQ(Stack->AttachedFilters()[0], filterFor(3489));
    EXPECT_EQ(Stack->AttachedFilters()[1], filterFor(3490));
    // Shows that the two comparisons above mean something: filters for neighbouring sequence
    // numbers differ.
    EXPECT_NE(filterFor(3489), filterFor(3490));
    EXPECT_TRUE(Probe.FilterAttached());

    Stack->SetFiltersSupported(false);
    // With no filter attached this packet reaches the probe, which has to pass it over by itself.
    // The echo follows 5 ms later, hence a round trip of 10.
    Stack->QueueRawPacket(EchoFromRouter(77, 0), 5);
    Stack->QueueEchoReply("192.168.0.9", 5);
    Probe.Ping("Echo", 0);
    EXPECT_FALSE(Probe.FilterAttached());
    // The second ping had nothing queued and timed out, so the reply without a filter is the
    // third.
    ASSERT_EQ(Replies.size(), 3U);
    EXPECT_EQ(Replies[2].MessageText, "Echo");
    EXPECT_EQ(Replies[2].RoundTripMs, 10U);
}

// Runs the same probe and script with IPv6. The base constructor has set an IPv4 host by then, so
// both the version and the host have to be replaced.
class IPv6ProbeTest : public ProbeTest {
protected:
    IPv6ProbeTest() {
        Probe.SetIPVersion(TIdIPVersion::Id_IPv6);
        Probe.SetHost("fd00::9");
    }

    // An ICMPv6 error report about a request with the sequence number: the report's 8 bytes, the
    // request's IPv6 header (next header 58), then the request's first bytes.
    static std::vector<std::uint8_t> ReportAbout(std::uint8_t AType, std::uint8_t ACode,
                                                 std::uint16_t ASequence,
                                                 std::uint32_t ATimeStamp) {
        // 112 bytes in all: the report's header at 0, the quoted IPv6 header at 8 and the quoted
        // request at 48.
        std::vector<std::uint8_t> message(8 + 40 + 64, 0);
        message[0] = AType;
        message[1] = ACode;
        // The high four bits hold the IP version, 6. The next-header field lies at offset 6 of the
        // same header, so its 58 goes into byte 14 of the message.
        message[8] = 0x60;
        message[8 + 6] = 58;
        // Type 128 is the ICMPv6 echo request. The identifier and sequence number in these quoted
        // bytes are what tie the report to a ping.
        BuildEchoRequest(std::span(message).subspan(48), 128, 0x4242, ASequence, ATimeStamp,
                         "Echo");
        return message;
    }
};

TEST_F(IPv6ProbeTest, RequestOnTheWire) {
    Stack->SetProcessId(0xBEEF);
    Stack->Clock()->Set(0x11223344);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Stack->Sent().size(), 1U);
    const auto& sent = Stack->Sent()[0];
    ASSERT_TRUE(sent.IPv6);
    EXPECT_EQ(sent.AddressIPv6, ParseIPv6Address("fd00::9"));
    EXPECT_EQ(sent.Port, 0);
    // The first 16 bytes cover the 12 fixed ones and the text, so one comparison checks type,
    // identifier, sequence number, time stamp and data together.
    const std::vector<std::uint8_t> head(sent.Bytes.begin(), sent.Bytes.begin() + 16);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{128, 0, 0, 0, 0xEF, 0xBE, 0xA1, 0x0D, 0x44, 0x33,
                                               0x22, 0x11, 'E', 'c', 'h', 'o'}))
        << "type 128, checksum left to the kernel, then laid out as for IPv4";
    EXPECT_EQ(sent.Bytes.size(), 512U);
    // 512 + 80; the IPv4 probe adds 60 to the same request size.
    EXPECT_EQ(Probe.ReplyBufferSize(), 592U);
    // Only the first option is pinned to the hop limit; the probe may set further ones on an IPv6
    // socket.
    ASSERT_GE(Stack->OptionsSet().size(), 1U);
    EXPECT_EQ(Stack->OptionsSet()[0].Option, TIdSocketOption::Ipv6UnicastHops);
    EXPECT_EQ(Stack->OptionsSet()[0].Value, 128);
    ASSERT_EQ(Stack->AttachedFilters().size(), 1U);
    EXPECT_EQ(Stack->AttachedFilters()[0],
              AnswerFilter(TIdIPVersion::Id_IPv6,
                           MakePingIdentity(0xBEEF, 3489, "fd00::9", TIdIPVersion::Id_IPv6), true));
}

TEST_F(IPv6ProbeTest, EchoReplyAndTimeout) {
    Stack->QueueEchoReply("fd00::9", 12, 61);
    Stack->QueueTimeout();
    Probe.Ping("Echo", 0);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 2U);
    EXPECT_EQ(Replies[0].Kind, TReplyKind::rkEcho);
    EXPECT_EQ(Replies[0].MessageText, "Echo");
    EXPECT_EQ(Replies[0].IcmpType, 129);
    EXPECT_EQ(Replies[0].SourceAddress, "fd00::9");
    EXPECT_EQ(Replies[0].DestinationAddress, "fd00::1");
    EXPECT_EQ(Replies[0].ReceivedBytes, 512) << "no IPv6 header in front";
    EXPECT_EQ(Replies[0].Ttl, 61) << "the hop limit it arrived with";
    EXPECT_EQ(Replies[0].RoundTripMs, 12U);
    EXPECT_EQ(Replies[1].Kind, TReplyKind::rkTimeout);
    EXPECT_EQ(Replies[1].MessageText, "Timeout");
    EXPECT_EQ(Replies[1].SourceAddress, "::0");
    EXPECT_EQ(Replies[1].DestinationAddress, "::0");
    EXPECT_EQ(Replies[1].ReceivedBytes, 0);
    EXPECT_EQ(Replies[1].Ttl, 0);
    EXPECT_EQ(Replies[1].RoundTripMs, 5000U);
}

TEST_F(IPv6ProbeTest, HostNameGoesToItsFirstIPv6Address) {
    Stack->SetHostAddress("router6.lan", "fd00::9");
    Probe.SetHost("router6.lan");
    Stack->QueueEchoReply("fd00::9", 1);
    Probe.Ping("Echo", 0);
    // The literal that the name gave is sent to without asking the resolver again.
    EXPECT_EQ(Stack->ResolvedNames(), std::vector<std::string>{"router6.lan"});
    EXPECT_EQ(Stack->Sent()[0].AddressIPv6, ParseIPv6Address("fd00::9"));
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].MessageText, "Echo");

    // A name without an IPv6 address ends the ping with a socket error instead of a time-out.
    Probe.SetHost("no-such-router6");
    EXPECT_THROW(Probe.Ping("Echo", 0), EIdSocketError);
}

// Error reports about the request answer with their own kind and text; reports about another
// request, and informational messages (neighbour discovery and the like), are passed over.
TEST_F(IPv6ProbeTest, ErrorReportsAboutTheRequest) {
    struct Case {
        std::uint8_t Type;
        std::uint8_t Code;
        TReplyKind Kind;
        const char* Text;
    };
    // Type 100 has no text of its own. ICMPv6 types below 128 are error messages, so it still
    // answers the ping, as a general error that names its type and code.
    const Case cases[] = {
        {1, 0, TReplyKind::rkUnreachable, "no route to destination"},
        {1, 3, TReplyKind::rkUnreachable, "address unreachable"},
        {2, 0, TReplyKind::rkPacketTooBig, "Packet Too Big"},
        {3, 0, TReplyKind::rkTtlExceeded, "hop limit exceeded in transit"},
        {4, 1, TReplyKind::rkParameterProblem, "unrecognized Next Header type encountered"},
        {100, 0, TReplyKind::rkError, "ICMPv6 type 100 code 0"},
    };
    for (const auto& [type, code, kind, text] : cases) {
        SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(code));
        Replies.clear();
        // Read before the ping because the report is queued first and has to quote the number that
        // the request is going to carry.
        const std::uint16_t sequence = Probe.SequenceNumber();
        const std::uint32_t sentAt = Stack->Clock()->Ticks();
        // The same report about the next sequence number differs from the real one only in that
        // number, and must not end the ping.
        Stack->QueueIPv6Message(ReportAbout(type, code, sequence + 1, sentAt), 5, "fd00::fe");
        std::vector<std::uint8_t> neighbour(32, 0);
        neighbour[0] = 135; // a neighbour solicitation whose bytes 6 and 7 hold the sequence
        neighbour[6] = static_cast<std::uint8_t>(sequence);
        neighbour[7] = static_cast<std::uint8_t>(sequence >> 8);
        Stack->QueueIPv6Message(neighbour, 5, "fe80::1");
        // The real report comes last, after 5 + 5 + 10 = 20 ms. Its hop limit of 63 and the round
        // trip show that this message was delivered and not one before it.
        Stack->QueueIPv6Message(ReportAbout(type, code, sequence, sentAt), 10, "fd00::fe", 63);
        Probe.Ping("Echo", 0);
        ASSERT_EQ(Replies.size(), 1U);
        EXPECT_EQ(Replies[0].Kind, kind);
        EXPECT_EQ(Replies[0].MessageText, text);
        EXPECT_EQ(Replies[0].SourceAddress, "fd00::fe");
        EXPECT_EQ(Replies[0].Sequence, sequence);
        EXPECT_EQ(Replies[0].Ttl, 63);
        EXPECT_EQ(Replies[0].RoundTripMs, 20U);
    }
}

TEST(ChecksumTest, Rfc1071Vectors) {
    struct Case {
        std::vector<std::uint8_t> Bytes;
        std::uint16_t BigEndianChecksum;
    };
    const Case cases[] = {
        // RFC 1071 section 3: words 0001 f203 f4f5 f6f7 sum to ddf2 (after the carry).
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, static_cast<std::uint16_t>(~0xddf2)},
        {{}, 0xFFFF},
        {{0x00, 0x00}, 0xFFFF},
        {{0xFF, 0xFF}, 0x0000},
        // An odd last byte is the high byte of a word whose other byte is zero.
        {{0x01}, static_cast<std::uint16_t>(~0x0100)},
        {{0x00, 0x01, 0xf2}, static_cast<std::uint16_t>(~0xf201)},
        // Carries fold back in more than once.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02}, static_cast<std::uint16_t>(~0x0002)},
    };
    for (const auto& [bytes, expected] : cases) {
        const std::uint16_t littleEndian = InternetChecksum(bytes);
        // The function returns the word with its first wire byte in the low half, while the table
        // gives it as read in network order. For the first vector 0x0D22 is swapped to 0x220D, the
        // complement of 0xddf2.
        const auto bigEndian =
            static_cast<std::uint16_t>((littleEndian >> 8) | (littleEndian << 8));
        EXPECT_EQ(bigEndian, expected) << bytes.size() << " bytes";
    }
}

TEST(TickDifferenceTest, PlainAndAcrossTheWrap) {
    struct Case {
        std::uint32_t Earlier;
        std::uint32_t Later;
        std::uint32_t Difference;
    };
    // Across the wrap the result is (UINT32_MAX - earlier) + later: from 4294967290 to 5 that is 5
    // + 5 = 10, where subtraction modulo 2^32 would give 11. From UINT32_MAX to 0 it is therefore
    // 0.
    for (const auto& [earlier, later, difference] :
         {Case{1000, 1000, 0}, Case{1000, 6000, 5000}, Case{0, UINT32_MAX, UINT32_MAX},
          Case{4294967290U, 5, 10}, Case{UINT32_MAX, 0, 0}, Case{UINT32_MAX, 1, 1},
          Case{1, 0, UINT32_MAX - 1}}) {
        EXPECT_EQ(TickDifference(earlier, later), difference) << earlier << " -> " << later;
    }
}

TEST_F(ProbeTest, TimeoutRoundTripAcrossTheCounterWrap) {
    // The counter wraps during the wait and reads 3000 when the budget ends. TickDifference over
    // these two readings would give 1999 + 3000 = 4999, but a time-out must still report the full
    // 5000.
    Stack->Clock()->Set(UINT32_MAX - 1999);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].RoundTripMs, 5000U);
    EXPECT_EQ(Replies[0].MessageText, "Timeout");
}

TEST_F(ProbeTest, EchoRoundTripAcrossTheCounterWrap) {
    // Six ticks before the counter returns to 0, so 11 ms later it reads 5.
    Stack->Clock()->Set(4294967290U);
    Stack->QueueEchoReply("192.168.0.9", 11);
    Probe.Ping("Echo", 0);
    ASSERT_EQ(Replies.size(), 1U);
    EXPECT_EQ(Replies[0].RoundTripMs, 10U) << "TickDifference is one short across the wrap";
}

TEST(MonotonicClockTest, MovesForwardInMilliseconds) {
    TIdMonotonicClock clock;
    const std::uint32_t first = clock.Ticks();
    timespec pause{0, 30'000'000};
    nanosleep(&pause, nullptr);
    const std::uint32_t elapsed = TickDifference(first, clock.Ticks());
    // One less than the 30 ms pause, which leaves room for the millisecond that TickDifference
    // drops across a wrap. The wide upper bound allows for a busy machine but still catches a
    // wrong unit: microseconds would give about 30000.
    EXPECT_GE(elapsed, 29U);
    EXPECT_LT(elapsed, 5000U);
}

} // namespace
