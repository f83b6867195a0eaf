// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The socket layer: error codes and their messages, the exception classes, the errno and resolver
// mappings, and the rules that decide which texts go to the resolver.

#include "IdClock.h"
#include "IdStack.h"
#include "PrivateNetwork.h"
#include "ScriptedStack.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

using namespace routerkeeper::net;
using routerkeeper::net::testing::ScriptedOperation;
using routerkeeper::net::testing::ScriptedStack;

namespace {

// Handlers that name a base class depend on these relations, so a change of hierarchy stops the
// build here instead of letting an exception slip past a handler at run time.
static_assert(std::is_base_of_v<std::runtime_error, EIdException>);
static_assert(std::is_base_of_v<EIdException, EIdSocketError>);
static_assert(std::is_base_of_v<EIdSocketError, EIdNotASocket>);
static_assert(std::is_base_of_v<EIdException, EIdSocketHandleError>);
static_assert(std::is_base_of_v<EIdSocketHandleError, EIdPackageSizeTooBig>);
static_assert(std::is_base_of_v<EIdSocketHandleError, EIdNotAllBytesSent>);
static_assert(std::is_base_of_v<EIdException, EIdStackError>);
static_assert(std::is_base_of_v<EIdStackError, EIdStackInitializationFailed>);
static_assert(std::is_base_of_v<EIdException, EIdIcmpException>);
// An ICMP failure must not land in a handler for socket errors, whose code asks for LastError().
static_assert(!std::is_base_of_v<EIdSocketError, EIdIcmpException>);

// Text is the part after the line break, and is empty for a code the table does not hold.
struct CodeCase {
    int Code;
    const char* Text;
};

class SocketErrorMessageTest : public ::testing::TestWithParam<CodeCase> {};

// Each code is checked twice: once through the plain text lookup, and once through the exception
// that RaiseSocketError throws, whose message has to contain the same text. For 10061 that is
// "Socket Error # 10061", CR LF, "Connection refused."
TEST_P(SocketErrorMessageTest, MessageIsNumberLineBreakAndText) {
    const auto& [code, text] = GetParam();
    EXPECT_EQ(SocketErrorText(code), text);
    const std::string expected = "Socket Error # " + std::to_string(code) + "\r\n" + text;
    try {
        // The call must leave by an exception. If it returns, FAIL() ends the test with an error,
        // since neither handler would have checked anything.
        RaiseSocketError(code);
        FAIL() << "RaiseSocketError returned";
    } catch (const EIdNotASocket& error) {
        // This handler has to stand before the one for EIdSocketError, its base class, which would
        // otherwise catch 10038 too. Together the two code checks pin that 10038 raises the
        // derived class and that the other codes in the list do not.
        EXPECT_EQ(code, 10038);
        EXPECT_EQ(error.LastError(), code);
        EXPECT_EQ(std::string(error.what()), expected);
    } catch (const EIdSocketError& error) {
        EXPECT_NE(code, 10038) << "10038 must raise EIdNotASocket";
        EXPECT_EQ(error.LastError(), code);
        EXPECT_EQ(std::string(error.what()), expected);
    }
}

// Texts are compared exactly, including the missing full stop after "Directory not empty".
// Although 11003 and 11004 are results of the resolver mapping below, they have no text, so an
// exception for them carries just the number and the line break.
INSTANTIATE_TEST_SUITE_P(
    EveryCodeOfTheTable, SocketErrorMessageTest,
    ::testing::Values(
        CodeCase{10004, "Interrupted system call."}, CodeCase{10009, "Bad file number."},
        CodeCase{10013, "Access denied."}, CodeCase{10014, "Buffer fault."},
        CodeCase{10022, "Invalid argument."}, CodeCase{10024, "Too many open files."},
        CodeCase{10035, "Operation would block."}, CodeCase{10036, "Operation now in progress."},
        CodeCase{10037, "Operation already in progress."},
        CodeCase{10038, "Socket operation on non-socket."},
        CodeCase{10039, "Destination address required."}, CodeCase{10040, "Message too long."},
        CodeCase{10041, "Protocol wrong type for socket."}, CodeCase{10042, "Bad protocol option."},
        CodeCase{10043, "Protocol not supported."}, CodeCase{10044, "Socket type not supported."},
        CodeCase{10045, "Operation not supported on socket."},
        CodeCase{10046, "Protocol family not supported."},
        CodeCase{10047, "Address family not supported by protocol family."},
        CodeCase{10048, "Address already in use."},
        CodeCase{10049, "Cannot assign requested address."}, CodeCase{10050, "Network is down."},
        CodeCase{10051, "Network is unreachable."},
        CodeCase{10052, "Net dropped connection or reset."},
        CodeCase{10053, "Software caused connection abort."},
        CodeCase{10054, "Connection reset by peer."}, CodeCase{10055, "No buffer space available."},
        CodeCase{10056, "Socket is already connected."},
        CodeCase{10057, "Socket is not connected."},
        CodeCase{10058, "Cannot send or receive after socket is closed."},
        CodeCase{10059, "Too many references, cannot splice."},
        CodeCase{10060, "Connection timed out."}, CodeCase{10061, "Connection refused."},
        CodeCase{10062, "Too many levels of symbolic links."},
        CodeCase{10063, "File name too long."}, CodeCase{10064, "Host is down."},
        CodeCase{10065, "No route to host."}, CodeCase{10066, "Directory not empty"},
        CodeCase{11001, "Host not found."}, CodeCase{11002, "Nonauthoritative host not found."},
        // Codes outside the table: the message ends with the line break.
        CodeCase{0, ""}, CodeCase{10001, ""}, CodeCase{11003, ""}, CodeCase{11004, ""},
        CodeCase{5, ""}));

// This is a plain TEST beside the parameterised suite of the same name, so it runs once and has no
// parameter. Each message is read from a temporary exception, which lives until the comparison in
// the same expression is done.
TEST(SocketErrorMessageTest, FixedMessagesOfTheOtherClasses) {
    EXPECT_STREQ(EIdPackageSizeTooBig().what(), "Package Size Too Big.");
    EXPECT_STREQ(EIdNotAllBytesSent().what(), "Not all bytes sent.");
    EXPECT_STREQ(EIdStackInitializationFailed().what(), "Winsock Initialization Error.");
}

// One row gives an errno of the platform and the code that callers should see in its place.
struct ErrnoCase {
    int Errno;
    int Code;
};

class ErrnoMappingTest : public ::testing::TestWithParam<ErrnoCase> {};

// The errno is added to the failure text because the case struct has no printer of its own, and
// GoogleTest would show it as raw bytes.
TEST_P(ErrnoMappingTest, LinuxErrnoBecomesTheTableCode) {
    EXPECT_EQ(ErrnoToSocketError(GetParam().Errno), GetParam().Code)
        << "errno " << GetParam().Errno;
}

// The mapping cannot be turned round, because several errnos share a code: EPERM and EACCES both
// give 10013, EMFILE and ENFILE 10024, ENOBUFS and ENOMEM 10055. The rows use the errno macros, as
// their numbers can differ between Linux architectures.
INSTANTIATE_TEST_SUITE_P(
    Errnos, ErrnoMappingTest,
    ::testing::Values(ErrnoCase{EPERM, 10013}, ErrnoCase{EACCES, 10013}, ErrnoCase{EMSGSIZE, 10040},
                      ErrnoCase{ENETUNREACH, 10051}, ErrnoCase{EHOSTUNREACH, 10065},
                      ErrnoCase{EINTR, 10004}, ErrnoCase{EBADF, 10009}, ErrnoCase{EFAULT, 10014},
                      ErrnoCase{EINVAL, 10022}, ErrnoCase{EMFILE, 10024}, ErrnoCase{ENFILE, 10024},
                      ErrnoCase{EAGAIN, 10035}, ErrnoCase{ENOTSOCK, 10038},
                      ErrnoCase{EPROTONOSUPPORT, 10043}, ErrnoCase{ESOCKTNOSUPPORT, 10044},
                      ErrnoCase{EAFNOSUPPORT, 10047}, ErrnoCase{EADDRNOTAVAIL, 10049},
                      ErrnoCase{ENETDOWN, 10050}, ErrnoCase{ENOBUFS, 10055},
                      ErrnoCase{ENOMEM, 10055}, ErrnoCase{ETIMEDOUT, 10060},
                      ErrnoCase{ECONNREFUSED, 10061}, ErrnoCase{EHOSTDOWN, 10064},
                      ErrnoCase{ENOTEMPTY, 10066},
                      // No Winsock twin: passed on as it is, below the table's range.
                      ErrnoCase{EIO, EIO}, ErrnoCase{ENOENT, ENOENT}));

// Errno matters for EAI_SYSTEM, where getaddrinfo leaves the real cause in errno. The rows with
// other results pass 0.
struct ResolverCase {
    int Result;
    int Errno;
    int Code;
};

class ResolverMappingTest : public ::testing::TestWithParam<ResolverCase> {};

TEST_P(ResolverMappingTest, ResolverResultBecomesTheTableCode) {
    EXPECT_EQ(ResolverErrorToSocketError(GetParam().Result, GetParam().Errno), GetParam().Code);
}

// The EAI_SYSTEM rows follow the errno mapping tested above: EMFILE becomes 10024, and EIO stays
// as it is. Different results may also meet in one code, as EAI_NODATA and EAI_ADDRFAMILY do in
// 11004.
INSTANTIATE_TEST_SUITE_P(
    Results, ResolverMappingTest,
    ::testing::Values(ResolverCase{EAI_NONAME, 0, 11001}, ResolverCase{EAI_AGAIN, 0, 11002},
                      ResolverCase{EAI_FAIL, 0, 11003}, ResolverCase{EAI_NODATA, 0, 11004},
                      ResolverCase{EAI_MEMORY, 0, 10055}, ResolverCase{EAI_FAMILY, 0, 10047},
                      ResolverCase{EAI_SYSTEM, EMFILE, 10024}, ResolverCase{EAI_SYSTEM, EIO, EIO},
                      ResolverCase{EAI_ADDRFAMILY, 0, 11004}, ResolverCase{EAI_SOCKTYPE, 0, 10044},
                      ResolverCase{EAI_SERVICE, 0, 10022}, ResolverCase{EAI_BADFLAGS, 0, 10022},
                      // An outcome the table does not know: not to be mended by retrying.
                      ResolverCase{-12345, 0, 11003}));

// Bytes counts only when Dotted is true; the rejected texts leave it empty.
struct DottedCase {
    const char* Text;
    bool Dotted;
    std::array<std::uint8_t, 4> Bytes;
};

class DottedAddressTest : public ::testing::TestWithParam<DottedCase> {};

TEST_P(DottedAddressTest, FourFieldsOfZeroTo255WithAtMostOneTrailingDot) {
    const auto& expected = GetParam();
    const auto parsed = ParseDottedAddress(expected.Text);
    // This has to be an ASSERT, because reading the value of an empty optional below would be
    // undefined.
    ASSERT_EQ(parsed.has_value(), expected.Dotted) << '"' << expected.Text << '"';
    if (expected.Dotted) {
        EXPECT_EQ(*parsed, expected.Bytes);
    }
}

// Blanks, tabs and line breaks may surround a field but not split one, so "10. 0 .0.1" passes and
// "1.2 3.3.4" fails. Leading zeros do not mean octal: "010" is ten. The field of twenty nines must
// be refused rather than wrap round to a small number. A trailing dot is allowed after four
// complete fields, while in "1.2.3." it leaves the fourth field empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, DottedAddressTest,
    ::testing::Values(DottedCase{"192.168.0.9", true, {192, 168, 0, 9}},
                      DottedCase{"10. 0 .0.1", true, {10, 0, 0, 1}},
                      DottedCase{"10.0.0.1.", true, {10, 0, 0, 1}},
                      DottedCase{"\t10 .\n0. 0.1\r", true, {10, 0, 0, 1}},
                      DottedCase{"0.0.0.0", true, {0, 0, 0, 0}},
                      DottedCase{"255.255.255.255", true, {255, 255, 255, 255}},
                      DottedCase{"010.001.0000.9", true, {10, 1, 0, 9}},
                      DottedCase{"1.2.3.4.5", false, {}}, DottedCase{"1.2.3", false, {}},
                      DottedCase{"10.0.0.1..", false, {}}, DottedCase{"256.0.0.1", false, {}},
                      DottedCase{"1.2.3.99999999999999999999", false, {}},
                      DottedCase{"1..3.4", false, {}}, DottedCase{"1.2.3.", false, {}},
                      DottedCase{".1.2.3", false, {}}, DottedCase{"-1.2.3.4", false, {}},
                      DottedCase{"1.2.3.4x", false, {}}, DottedCase{"1.2 3.3.4", false, {}},
                      DottedCase{"", false, {}}, DottedCase{"router", false, {}}));

// AsksResolver tells whether the text has to reach the stack's resolver or be settled before it.
struct ResolutionCase {
    const char* Text;
    const char* Address;
    bool AsksResolver;
};

class ResolutionRuleTest : public ::testing::TestWithParam<ResolutionCase> {};

// The address alone would not show who produced it, so the test also counts the names the scripted
// resolver was asked for. A new stack for each case starts that count at zero.
TEST_P(ResolutionRuleTest, OnlyHostNamesGoToTheResolver) {
    const auto& expected = GetParam();
    ScriptedStack stack;
    // These are the near misses of a dotted address, with three and five fields. Their scripted
    // addresses differ from the texts, so a text returned unchanged would be noticed.
    stack.SetHostAddress("1.2.3", "1.2.0.3");
    stack.SetHostAddress("1.2.3.4.5", "9.9.9.9");
    stack.SetHostAddress("router", "192.168.0.9");
    EXPECT_EQ(ResolveHost(stack, expected.Text), expected.Address);
    EXPECT_EQ(stack.ResolvedNames().size(), expected.AsksResolver ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Texts, ResolutionRuleTest,
                         ::testing::Values(ResolutionCase{"LOCALHOST", "127.0.0.1", false},
                                           ResolutionCase{"localhost", "127.0.0.1", false},
                                           ResolutionCase{"LocalHost", "127.0.0.1", false},
                                           // Dotted texts are used unchanged, blanks and all.
                                           ResolutionCase{"10. 0 .0.1", "10. 0 .0.1", false},
                                           ResolutionCase{"10.0.0.1.", "10.0.0.1.", false},
                                           ResolutionCase{"1.2.3", "1.2.0.3", true},
                                           ResolutionCase{"1.2.3.4.5", "9.9.9.9", true},
                                           ResolutionCase{"router", "192.168.0.9", true}));

TEST(ResolutionRuleTest, UnknownNameRaisesHostNotFound) {
    // No address is set on this stack, which makes every name unknown to it.
    ScriptedStack stack;
    try {
        ResolveHost(stack, "no-such-router");
        FAIL() << "resolved";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.LastError(), 11001);
        EXPECT_STREQ(error.what(), "Socket Error # 11001\r\nHost not found.");
    }
}

TEST(ResolutionRuleTest, ResolverFailureCodeIsPassedOn) {
    ScriptedStack stack;
    stack.SetHostAddress("router", "192.168.0.9");
    // The name has an address, so the lookup would succeed without the queued failure. Getting
    // 11002 rather than 11001 shows that the resolver's own code reaches the caller and is not
    // replaced by "Host not found."
    stack.QueueFailure(ScriptedOperation::Resolve, 11002);
    try {
        ResolveHost(stack, "router");
        FAIL() << "resolved";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.LastError(), 11002);
        EXPECT_STREQ(error.what(), "Socket Error # 11002\r\nNonauthoritative host not found.");
    }
}

// The real resolver: only where nothing can leave the machine (1.2.3 is a public address).
TEST(PosixResolverTest, ShortDottedFormsAndNamesGoToTheSystemResolver) {
    REQUIRE_PRIVATE_NETWORK();
    auto stack = MakePosixStack();
    // With fewer than four fields, the last one fills all the remaining bytes. In "1.2.3" the 3
    // covers two bytes and gives 0.3; in "127.1" the 1 covers three and gives 0.0.1. LOCALHOST is
    // settled without the resolver, as the rule test above shows.
    EXPECT_EQ(ResolveHost(*stack, "1.2.3"), "1.2.0.3");
    EXPECT_EQ(ResolveHost(*stack, "127.1"), "127.0.0.1");
    EXPECT_EQ(ResolveHost(*stack, "LOCALHOST"), "127.0.0.1");
}

TEST(PosixResolverTest, UnresolvableNameRaisesASocketErrorOfTheResolverRange) {
    REQUIRE_PRIVATE_NETWORK();
    auto stack = MakePosixStack();
    try {
        // The top-level domain "invalid" is reserved and never holds a real host, so the lookup
        // fails with or without a name server.
        ResolveHost(*stack, "no-such-router.invalid");
        FAIL() << "resolved";
    } catch (const EIdSocketError& error) {
        // 11001 when the name is known not to exist, 11002 when no name server answers (as in a
        // namespace without one); the tool's test pins 11001 with a files-only resolver.
        EXPECT_TRUE(error.LastError() == 11001 || error.LastError() == 11002) << error.what();
    }
}

} // namespace

namespace {

// The POSIX primitives on a UDP socket of loopback (no raw-socket right needed).
class PosixStackTest : public ::testing::Test {
protected:
    // Each test gets a UDP socket bound to loopback and sends to that same socket, so no second
    // endpoint is needed. GoogleTest runs TearDown even after a fatal failure here, which is why
    // Socket starts at -1.
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        Socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(Socket, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, which lets the kernel choose a free one, so tests
        // running side by side do not collide.
        ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        // getsockname() reads the chosen port back. The length is input and output: it has to hold
        // the size of the buffer before the call.
        ASSERT_EQ(::getsockname(Socket, reinterpret_cast<sockaddr*>(&local), &length), 0);
        // The kernel gives the port in network byte order, while SendTo is passed Port in host
        // order.
        Port = ntohs(local.sin_port);
    }
    void TearDown() override {
        if (Socket >= 0) {
            ::close(Socket);
        }
    }

    // GoogleTest builds a new fixture object for each test, so the stack is not shared between
    // tests.
    std::shared_ptr<TIdStack> Stack = MakePosixStack();
    int Socket = -1;
    std::uint16_t Port = 0;
};

// UDP hands over a datagram once, and what does not fit is lost. The returned length is 100
// although the buffer holds 60, and that difference is how a caller can notice the truncation.
TEST_F(PosixStackTest, DatagramLongerThanTheBufferReportsItsFullLength) {
    const std::vector<std::uint8_t> datagram(100, 0x5A);
    ASSERT_EQ(Stack->SendTo(Socket, datagram, {127, 0, 0, 1}, Port), 100);
    // The datagram must have arrived before the receive, which could otherwise wait on an empty
    // socket.
    ASSERT_EQ(Stack->WaitReadable(Socket, 1000), 1);
    std::vector<std::uint8_t> buffer(60, 0);
    TIdDatagramInfo source;
    EXPECT_EQ(Stack->ReceiveFrom(Socket, buffer, source), 100) << "the length before truncation";
    EXPECT_EQ(source.SourceAddress, "127.0.0.1");
    // Index 59 is the last byte of the buffer, so the buffer was filled to its end.
    EXPECT_EQ(buffer[59], 0x5A);
    EXPECT_EQ(Stack->WaitReadable(Socket, 0), 0) << "the rest of the datagram is gone";
}

TEST_F(PosixStackTest, SendToAnUnreachableNetworkMapsErrno) {
    // Nothing but loopback exists here: no route to 10.0.0.1.
    const std::vector<std::uint8_t> datagram(8, 0);
    // A failure shows as -1, and the reason is then fetched from LastError() as a table code:
    // ENETUNREACH has become 10051.
    EXPECT_EQ(Stack->SendTo(Socket, datagram, {10, 0, 0, 1}, 9), -1);
    EXPECT_EQ(Stack->LastError(), 10051);
}

TEST_F(PosixStackTest, BadHandleMapsToBadFileNumber) {
    std::vector<std::uint8_t> buffer(8);
    TIdDatagramInfo source;
    // The number stands for a descriptor that is not open. poll() does not itself fail on one but
    // marks it with POLLNVAL, so a wait built on it has to turn that mark into -1 and 10009.
    EXPECT_EQ(Stack->WaitReadable(987654, 0), -1);
    EXPECT_EQ(Stack->LastError(), 10009);
    EXPECT_EQ(Stack->ReceiveFrom(987654, buffer, source), -1);
    EXPECT_EQ(Stack->LastError(), 10009);
}

// The default action of SIGALRM ends the process. This empty handler lets the signal interrupt a
// system call and do nothing else.
extern "C" void IgnoreAlarm(int) {}

// A signal that interrupts the wait must not shorten it.
TEST_F(PosixStackTest, SignalDuringTheWaitDoesNotCutItShort) {
    struct sigaction action {};
    action.sa_handler = IgnoreAlarm; // no SA_RESTART: poll() returns EINTR
    struct sigaction previous {};
    // The old action is saved here and put back after the wait, so later tests in the process do
    // not inherit this handler.
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    // The alarm goes off once, after 100 ms, since the repeat interval stays zero. That is well
    // inside the wait of 600 ms, so a wait that gives up on EINTR would end after about 100 ms.
    timer.it_value.tv_usec = 100'000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    const int ready = Stack->WaitReadable(Socket, 600);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(ready, 0);
    EXPECT_GE(elapsed, 600);
    // The upper bound is loose so that a busy machine does not fail the test, yet it still catches
    // a wait that goes on far too long.
    EXPECT_LT(elapsed, 5000);
}

// The deadline wait: a signal neither ends it early nor moves its end, and it never returns before
// the deadline on the monotonic clock.
TEST_F(PosixStackTest, DeadlineWaitEndsOnItsDeadlineDespiteASignal) {
    struct sigaction action {};
    action.sa_handler = IgnoreAlarm;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 100'000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    TIdMonotonicClock clock;
    // The deadline is a point on the monotonic clock in microseconds, not a duration: 600'000 is
    // 600 ms from now, and the alarm falls about 100 ms into it.
    const std::uint64_t deadline = clock.Microseconds() + 600'000;
    const int ready = Stack->WaitReadableUntil(Socket, deadline);
    const std::uint64_t ended = clock.Microseconds();
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(ready, 0);
    // The comparison is in microseconds, so a wait whose remainder was rounded down to whole
    // milliseconds could be caught ending a fraction too early.
    EXPECT_GE(ended, deadline);
    EXPECT_LT(ended, deadline + 2'000'000);
}

// The steps build on each other: the socket is first empty, then holds one datagram that is never
// read, so both later waits find it.
TEST_F(PosixStackTest, DeadlineWaitSeesADatagramAndAPassedDeadlineJustLooks) {
    TIdMonotonicClock clock;
    // The deadline passed a millisecond ago and nothing is queued, so the answer is 0, not an
    // error.
    EXPECT_EQ(Stack->WaitReadableUntil(Socket, clock.Microseconds() - 1000), 0);
    const std::vector<std::uint8_t> datagram(10, 1);
    ASSERT_EQ(Stack->SendTo(Socket, datagram, {127, 0, 0, 1}, Port), 10);
    EXPECT_EQ(Stack->WaitReadableUntil(Socket, clock.Microseconds() + 1'000'000), 1);
    EXPECT_EQ(Stack->WaitReadableUntil(Socket, 0), 1) << "a deadline long past still looks";
    // A bad handle is reported as -1 even with a deadline ahead, so it cannot be mistaken for a
    // wait that ran out.
    EXPECT_EQ(Stack->WaitReadableUntil(987654, clock.Microseconds() + 1000), -1);
    EXPECT_EQ(Stack->LastError(), 10009);
}

} // namespace
