// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// routerkeeper-raw-socket as its callers meet it: the exchange's messages, the real helper
// process (what it sends, what it relays, what it refuses, what it keeps), and the socket layer's
// view of helpers that are missing or misbehave. Opening raw sockets needs root; those cases skip
// otherwise.

#include "IdIcmpClient.h"
#include "PrivateNetwork.h"
#include "RawSocketBroker.h"
#include "RawSocketProtocol.h"
#include "ScratchSpace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace routerkeeper;
using routerkeeper::net::testing::RunningAsRoot;

namespace {

using Bytes = std::vector<std::uint8_t>;

// IPv4 is tried first and fills the first four bytes; the others stay zero. That is the form a
// request needs, as the row "IPv4 destination with more bytes" shows by breaking it. Other texts
// are read as IPv6 and fill sixteen bytes.
rawsocket::Address AddressOf(const char* AText) {
    rawsocket::Address address{};
    if (inet_pton(AF_INET, AText, address.data()) != 1) {
        inet_pton(AF_INET6, AText, address.data());
    }
    return address;
}

// An echo request as the probe builds it: type, code, identifier, sequence number.
Bytes Echo(std::uint8_t AType, std::size_t ASize = 64, std::uint16_t AIdentifier = 0x4242,
           std::uint16_t ASequence = 3489) {
    // The same builder serves types that are not echo requests, such as 0 or 13, so those messages
    // differ from a good one in their type and not in their layout.
    Bytes echo(ASize, 0);
    net::BuildEchoRequest(echo, AType, AIdentifier, ASequence, 7, "Echo");
    return echo;
}

// Puts the request header in front of the ICMP bytes, giving one message for the helper. Nothing
// is checked here, so the tests can also build requests that must be refused, such as TTL 0 or an
// empty echo.
Bytes Request(int AIPVersion, const char* ADestination, const Bytes& AEcho, std::uint8_t ATtl = 64,
              std::uint32_t AWaitMs = 1000) {
    Bytes message(rawsocket::kRequestHeaderSize);
    rawsocket::EncodeRequestHeader(std::span(message).first<rawsocket::kRequestHeaderSize>(),
                                   AIPVersion, ATtl, AWaitMs, AddressOf(ADestination));
    message.insert(message.end(), AEcho.begin(), AEcho.end());
    return message;
}

// The message is taken by value, so the caller's copy stays as it was. at() throws on an offset
// past the end, so a wrong offset in a test fails instead of writing outside the message.
Bytes Changed(Bytes AMessage, std::size_t AAt, std::uint8_t AValue) {
    AMessage.at(AAt) = AValue;
    return AMessage;
}

// ---- the messages ----

struct RequestCase {
    const char* Name;
    // The whole message as it goes over the channel, header included.
    Bytes Message;
    int Error; // 0: a request to send
};

// The parser test and the test of the running helper both walk this table, so the two must give
// the same error for a message. EPERM stands for an ICMP message that is not a permitted echo
// request, EMSGSIZE for a wrong size, EAFNOSUPPORT for the IP version, and EINVAL for the other
// faults. The sizes sit on both sides of each limit: 12 and 65515 bytes pass, 11 and 65516 do not.
std::vector<RequestCase> Requests() {
    // A valid request from which the Changed() rows are made. They alter one byte each, so that
    // byte alone can be the cause of the refusal: offset 4 is the IP version, 12 is where the
    // destination starts, and the byte at the header size plus one is the ICMP code.
    const Bytes v4 = Request(4, "127.0.0.1", Echo(8));
    return {
        {"IPv4 echo request", v4, 0},
        {"IPv6 echo request", Request(6, "::1", Echo(128)), 0},
        {"smallest echo request", Request(4, "127.0.0.1", Echo(8, 12)), 0},
        {"largest echo request", Request(4, "127.0.0.1", Echo(8, 65515)), 0},
        {"longest wait", Request(4, "127.0.0.1", Echo(8), 1, rawsocket::kLongestWaitMs), 0},
        {"not an echo request: echo reply", Request(4, "127.0.0.1", Echo(0)), EPERM},
        {"not an echo request: type 13", Request(4, "127.0.0.1", Echo(13)), EPERM},
        {"not an echo request: router solicitation", Request(4, "127.0.0.1", Echo(10)), EPERM},
        {"echo request with code 1", Changed(v4, rawsocket::kRequestHeaderSize + 1, 1), EPERM},
        {"ICMPv6 echo request over IPv4", Request(4, "127.0.0.1", Echo(128)), EPERM},
        {"ICMP echo request over IPv6", Request(6, "::1", Echo(8)), EPERM},
        {"ICMPv6 router advertisement", Request(6, "::1", Echo(134)), EPERM},
        {"oversize", Request(4, "127.0.0.1", Echo(8, 65516)), EMSGSIZE},
        {"undersize", Request(4, "127.0.0.1", Echo(8, 11)), EMSGSIZE},
        {"header alone", Request(4, "127.0.0.1", {}), EMSGSIZE},
        {"TTL 0", Request(4, "127.0.0.1", Echo(8), 0), EINVAL},
        {"wait too long", Request(4, "127.0.0.1", Echo(8), 64, rawsocket::kLongestWaitMs + 1),
         EINVAL},
        {"IPv4 destination with more bytes", Changed(v4, 12 + 4, 1), EINVAL},
        {"IP version 5", Changed(v4, 4, 5), EAFNOSUPPORT},
        {"reserved byte set", Changed(v4, 7, 1), EINVAL},
        {"other magic", Changed(v4, 2, 'X'), EINVAL},
        {"the old socket request", {'R', 'K', 'S', 1, 4, 1, 0, 0}, EINVAL},
        {"garbage", Bytes(600, 0xA5), EINVAL},
        {"empty", {}, EINVAL},
    };
}

TEST(RawSocketProtocol, RequestsAreCheckedBeforeAnythingIsSent) {
    for (const RequestCase& item : Requests()) {
        SCOPED_TRACE(item.Name);
        const rawsocket::RequestCheck check = rawsocket::ParseRequest(item.Message);
        EXPECT_EQ(check.Error, item.Error);
        // Wanted is filled exactly when there is no error, so a caller may test either one.
        EXPECT_EQ(check.Wanted.has_value(), item.Error == 0);
    }
    const Bytes echo = Echo(128, 100);
    // The parsed request views the message's bytes, so the message outlives it.
    const Bytes request = Request(6, "fd00::9", echo, 7, 4321);
    const auto check = rawsocket::ParseRequest(request);
    // An ASSERT, because the lines below read through the optional.
    ASSERT_TRUE(check.Wanted.has_value());
    EXPECT_EQ(check.Wanted->IPVersion, 6);
    EXPECT_EQ(check.Wanted->Ttl, 7);
    EXPECT_EQ(check.Wanted->WaitMs, 4321U);
    EXPECT_EQ(check.Wanted->Destination, AddressOf("fd00::9"));
    EXPECT_TRUE(std::ranges::equal(check.Wanted->Echo, echo));
}

TEST(RawSocketProtocol, HelperMessagesAreReadBackAndNothingElseIs) {
    // 0 is the status for success, and 0xFFFF checks that a number filling two bytes survives the
    // round trip.
    for (const int error : {0, EPERM, EACCES, EAFNOSUPPORT, 0xFFFF}) {
        const auto status = rawsocket::EncodeStatus(error);
        const auto read = rawsocket::ParseHelperMessage(status);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->What, rawsocket::HelperMessage::Kind::Status);
        EXPECT_EQ(read->Error, error);
    }
    // A datagram message is a header with the received bytes after it. The two addresses differ,
    // so exchanging source and destination would be noticed.
    Bytes datagram(rawsocket::kDatagramHeaderSize);
    rawsocket::EncodeDatagramHeader(std::span(datagram).first<rawsocket::kDatagramHeaderSize>(), 61,
                                    AddressOf("fd00::9"), AddressOf("fd00::1"));
    datagram.insert(datagram.end(), {129, 0, 1, 2});
    const auto read = rawsocket::ParseHelperMessage(datagram);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->What, rawsocket::HelperMessage::Kind::Datagram);
    EXPECT_EQ(read->HopLimit, 61);
    EXPECT_EQ(read->Source, AddressOf("fd00::9"));
    EXPECT_EQ(read->Destination, AddressOf("fd00::1"));
    // The parsed bytes are a view into the datagram message, so they can be read only while that
    // vector exists and is not resized.
    EXPECT_TRUE(std::ranges::equal(read->Bytes, Bytes{129, 0, 1, 2}));

    // From here on, each message is damaged in one way: an altered error number, an unknown kind
    // in byte 4, a status one byte short, a datagram cut to 39 bytes, and 64 bytes of 'R'. The
    // parser must return nothing rather than a partly filled result.
    auto status = rawsocket::EncodeStatus(0);
    EXPECT_FALSE(rawsocket::ParseHelperMessage(Changed({status.begin(), status.end()}, 8, 1)))
        << "an error number no helper sends";
    EXPECT_FALSE(rawsocket::ParseHelperMessage(Changed({status.begin(), status.end()}, 4, 'X')));
    EXPECT_FALSE(rawsocket::ParseHelperMessage(Bytes(status.begin(), status.end() - 1)));
    EXPECT_FALSE(rawsocket::ParseHelperMessage(Bytes(datagram.begin(), datagram.begin() + 39)));
    EXPECT_FALSE(rawsocket::ParseHelperMessage(Bytes(64, 'R')));
}

// IPv4 packet of the ICMP bytes from one address to another.
Bytes IPv4(const Bytes& AIcmp, const char* AFrom, const char* ATo = "192.168.0.1") {
    Bytes packet(20, 0);
    packet[0] = 0x45;
    packet[8] = 64;
    packet[9] = 1;
    const auto from = AddressOf(AFrom);
    const auto to = AddressOf(ATo);
    std::copy_n(from.begin(), 4, packet.begin() + 12);
    std::copy_n(to.begin(), 4, packet.begin() + 16);
    packet.insert(packet.end(), AIcmp.begin(), AIcmp.end());
    return packet;
}

// An IPv4 error report quoting a request sent to ATo.
Bytes ReportV4(std::uint8_t AType, const Bytes& AQuotedEcho, const char* ATo) {
    Bytes icmp(8, 0);
    icmp[0] = AType;
    const Bytes quoted =
        IPv4(Bytes(AQuotedEcho.begin(), AQuotedEcho.begin() + 8), "192.168.0.1", ATo);
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    return icmp;
}

// The ICMPv6 form quotes a 40-byte IPv6 header and the whole echo. Inside that header, offset 6 is
// the next header (58, ICMPv6) and offset 24 is the destination. There is no outer IP header,
// because a raw ICMPv6 socket does not deliver one.
Bytes ReportV6(std::uint8_t AType, const Bytes& AQuotedEcho, const char* ATo) {
    Bytes message(8 + 40, 0);
    message[0] = AType;
    message[8] = 0x60;
    message[8 + 6] = 58;
    const auto to = AddressOf(ATo);
    std::copy(to.begin(), to.end(), message.begin() + 8 + 24);
    message.insert(message.end(), AQuotedEcho.begin(), AQuotedEcho.end());
    return message;
}

// The helper relays the destination's own echo reply with the request's numbers, and reports
// that quote the request; nothing else reaches its caller.
TEST(RawSocketProtocol, OnlyTheAnswersToTheRequestAreRelayed) {
    const Bytes sent = Echo(8);
    const Bytes sent6 = Echo(128);
    const auto router = AddressOf("192.168.0.9");
    const auto router6 = AddressOf("fd00::9");
    // This address is not the destination. An echo reply from it must be dropped, while an error
    // report from it counts, as such reports come from routers on the way.
    const auto stranger6 = AddressOf("fd00::7");
    // A table of a few rows, read in the order it is written.
    struct Case { // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* Name;
        int IPVersion;
        Bytes Datagram;
        // Used by the IPv6 rows. The IPv4 rows leave it empty, because their source is in the
        // packet's own IP header.
        rawsocket::Address Source;
        bool Relayed;
    };
    // A reply has to match in sender, identifier and sequence number; the near misses are off by
    // one, 0x4243 for 0x4242 and 3490 for 3489. A report is judged by what it quotes, so the
    // sender may be another host, but the quoted destination and numbers must be those of the
    // request.
    const Case cases[] = {
        {"echo reply", 4, IPv4(Echo(0), "192.168.0.9"), {}, true},
        {"the request itself", 4, IPv4(Echo(8), "192.168.0.9"), {}, false},
        {"echo reply, other identifier", 4, IPv4(Echo(0, 64, 0x4243), "192.168.0.9"), {}, false},
        {"echo reply, other sequence",
         4,
         IPv4(Echo(0, 64, 0x4242, 3490), "192.168.0.9"),
         {},
         false},
        {"echo reply from elsewhere", 4, IPv4(Echo(0), "192.168.0.7"), {}, false},
        {"unreachable quoting it",
         4,
         IPv4(ReportV4(3, sent, "192.168.0.9"), "192.168.0.254"),
         {},
         true},
        {"time exceeded quoting it",
         4,
         IPv4(ReportV4(11, sent, "192.168.0.9"), "10.0.0.1"),
         {},
         true},
        {"unreachable about another host",
         4,
         IPv4(ReportV4(3, sent, "192.168.0.8"), "192.168.0.254"),
         {},
         false},
        {"unreachable about another ping",
         4,
         IPv4(ReportV4(3, Echo(8, 64, 0x1111), "192.168.0.9"), "192.168.0.254"),
         {},
         false},
        {"timestamp reply", 4, IPv4(Echo(14), "192.168.0.9"), {}, false},
        {"runt", 4, IPv4(Bytes{0, 0, 0}, "192.168.0.9"), {}, false},
        {"IPv6 echo reply", 6, Echo(129), router6, true},
        {"IPv6 request itself", 6, Echo(128), router6, false},
        {"IPv6 reply, other identifier", 6, Echo(129, 64, 0x4243), router6, false},
        {"IPv6 reply from elsewhere", 6, Echo(129), stranger6, false},
        {"IPv6 unreachable quoting it", 6, ReportV6(1, sent6, "fd00::9"), stranger6, true},
        {"IPv6 unreachable about another host", 6, ReportV6(1, sent6, "fd00::8"), stranger6, false},
        {"IPv6 router advertisement", 6, Echo(134), router6, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.Name);
        // Each row is compared with the request and the destination of its own IP version.
        EXPECT_EQ(rawsocket::AnswersRequest(item.IPVersion, item.Datagram, item.Source,
                                            item.IPVersion == 6 ? sent6 : sent,
                                            item.IPVersion == 6 ? router6 : router),
                  item.Relayed);
    }
}

// ---- the helper process ----

class HelperProcess {
public:
    // Starts the real helper with one end of a socket pair as its standard input and keeps the
    // other as Channel. SOCK_SEQPACKET preserves message borders, so one send is one message for
    // the reader. Close-on-exec keeps both original descriptors out of the helper; the copy made
    // by dup2 has no such flag and survives.
    explicit HelperProcess(const std::vector<std::string>& AArguments = {}, bool ASocket = true) {
        int pair[2] = {-1, -1};
        if (ASocket && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        // Without a socket the helper gets /dev/null as its input, and Channel ends up as -1
        // because the pair was never filled.
        const int input = ASocket ? pair[1] : open("/dev/null", O_RDONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        std::vector<std::string> words = {ROUTERKEEPER_TEST_HELPER};
        words.insert(words.end(), AArguments.begin(), AArguments.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        // The argument pointers refer to the strings in words, so that vector must stay unchanged
        // until the process has been started.
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // The helper starts with an empty environment, so no variable of the test run can
        // influence it.
        char* environment[] = {nullptr};
        const int failed = posix_spawn(&Pid, ROUTERKEEPER_TEST_HELPER, &actions, nullptr,
                                       argv.data(), environment);
        posix_spawn_file_actions_destroy(&actions);
        // The test must not keep the helper's end open. With a copy left here, the channel would
        // not report its end when the helper exits, and Receive() would wait for its full time.
        close(input);
        if (failed != 0)
            throw std::runtime_error("cannot start the helper");
        Channel = pair[0];
    }
    // SIGKILL comes before the wait, so a helper that hangs cannot hang the test. Once
    // ExitStatus() has collected the process, Pid is -1 and nothing is signalled, as the number
    // might belong to another process by then.
    ~HelperProcess() {
        if (Channel >= 0)
            close(Channel);
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
    }
    // A copy would close the same channel and kill the same process a second time.
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Sends one message, with a descriptor attached when APassAlong is not negative. MSG_NOSIGNAL
    // turns a vanished helper into an error return, where SIGPIPE would end the test program. The
    // ASSERT leaves this method but not the test that called it.
    void Send(const Bytes& AMessage, int APassAlong = -1) const {
        iovec part{const_cast<std::uint8_t*>(AMessage.data()), AMessage.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // The control buffer is read as a cmsghdr, so it needs that type's alignment and not
        // merely that of char.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (APassAlong >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &APassAlong, sizeof(int));
        }
        ASSERT_EQ(sendmsg(Channel, &header, MSG_NOSIGNAL), static_cast<ssize_t>(AMessage.size()));
    }

    // One message of the helper within the time; nullopt when none came or the helper ended. No
    // message may bring anything beside its bytes: a descriptor above all.
    std::optional<Bytes> Receive(int AWithinMs = 5000) const {
        pollfd watched{Channel, POLLIN, 0};
        // poll() also returns when the helper has closed its end. The read below then gets 0
        // bytes, so a timeout and an ended helper both come back as nullopt.
        if (poll(&watched, 1, AWithinMs) <= 0) {
            return std::nullopt;
        }
        Bytes buffer(rawsocket::kDatagramHeaderSize + rawsocket::kLargestDatagram);
        iovec part{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // There is room for four descriptors, so one that came along would be seen here and not be
        // dropped for lack of space.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(Channel, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        // recvmsg() overwrites msg_controllen with the length it really used, so 0 means that
        // nothing was attached.
        EXPECT_EQ(header.msg_controllen, 0U) << "something came beside a message";
        EXPECT_EQ(CMSG_FIRSTHDR(&header), nullptr);
        if (got <= 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

    // The status that answers the next request; nullopt when none came.
    std::optional<int> Status(int AWithinMs = 5000) const {
        const auto message = Receive(AWithinMs);
        if (!message) {
            return std::nullopt;
        }
        const auto read = rawsocket::ParseHelperMessage(*message);
        // A relayed datagram at this point is a failure and is not skipped, because each request
        // is answered by its status first.
        if (!read || read->What != rawsocket::HelperMessage::Kind::Status) {
            ADD_FAILURE() << "not a status";
            return std::nullopt;
        }
        return read->Error;
    }

    // The status read is the next one on the channel. The helper's ready status must therefore
    // have been taken before, or it would pass for the answer to this message.
    std::optional<int> Ask(const Bytes& AMessage) const {
        Send(AMessage);
        return Status();
    }

    // The exit status once the helper has ended by itself, within 5 s; nullopt if it did not.
    std::optional<int> ExitStatus() {
        // 500 rounds with a pause of 10 ms make up the 5 seconds.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(Pid, &status, WNOHANG) == Pid) {
                // The process has been collected, so the destructor must leave it alone.
                Pid = -1;
                // Death by a signal is reported as the shell does it, 128 plus the signal number:
                // 137 for SIGKILL. It cannot be confused with the statuses 0 and 2 that the tests
                // expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // A line of /proc/PID/status, such as "CapEff".
    std::string ProcessStatus(const std::string& AField) const {
        std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The colon belongs to the comparison, so a field whose name merely begins with AField
            // does not match. For "CapEff" the search for the value starts at offset 7, just
            // behind the colon, and skips the tab.
            if (line.rfind(AField + ":", 0) != 0)
                continue;
            const std::size_t value = line.find_first_not_of(" \t", AField.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        return {};
    }

    // Lists the helper's descriptors and not those of the test, so the one used to read the folder
    // does not appear. The names are sorted as text, which would put "10" before "2".
    std::vector<std::string> OpenDescriptors() const {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Tests may close the channel themselves; they then have to set it to -1 so that the
    // destructor does not close the number again.
    int Channel = -1;
    pid_t Pid = -1;
};

// GTEST_SKIP returns from the function it stands in, so the macro works in the body of a test and
// not inside a helper function.
#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (!RunningAsRoot())                                                                      \
            GTEST_SKIP() << "needs root: the helper's raw sockets need CAP_NET_RAW";               \
    } while (false)

// Started by root, the helper opens its two raw sockets, says it is ready, and by then holds no
// capability in any set, can gain none, and has nothing open but its channel, standard output
// and error, and those two sockets.
TEST(RawSocketHelper, HoldsNoCapabilityOnceReady) {
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_ROOT();
    HelperProcess helper;
    // The status has to be read first. Before it arrives the helper may still be opening its
    // sockets or giving up its rights, and /proc would show a state in between.
    ASSERT_EQ(helper.Status(), std::optional<int>(0)) << "the helper did not say it was ready";
    EXPECT_EQ(helper.ProcessStatus("CapEff"), "0000000000000000");
    EXPECT_EQ(helper.ProcessStatus("CapPrm"), "0000000000000000");
    EXPECT_EQ(helper.ProcessStatus("CapInh"), "0000000000000000");
    EXPECT_EQ(helper.ProcessStatus("CapAmb"), "0000000000000000");
    // The bounding set is a limit on what could be gained, not something held. 0x2000 is bit 13,
    // CAP_NET_RAW, and NoNewPrivs in the next check keeps an exec from granting it.
    EXPECT_EQ(helper.ProcessStatus("CapBnd"), "0000000000002000");
    EXPECT_EQ(helper.ProcessStatus("NoNewPrivs"), "1");
    const auto open = helper.OpenDescriptors();
    // Five descriptors are 0, 1 and 2 plus the two raw sockets, which take the lowest free
    // numbers, 3 and 4.
    ASSERT_EQ(open.size(), 5U);
    for (const char* name : {"3", "4"}) {
        std::error_code error;
        // The link of a socket reads "socket:[number]". The form with an error code does not throw
        // for a missing link; the empty target then fails the check below.
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(helper.Pid) + "/fd/" + std::string(name), error);
        EXPECT_EQ(target.string().rfind("socket:", 0), 0U) << name << " -> " << target;
    }
}

// A ping of loopback through the helper: the status, then the echo reply alone, whole with its IP
// header and the helper's own identifier, never the request that loopback also shows.
TEST(RawSocketHelper, SendsTheRequestAndRelaysOnlyItsAnswer) {
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_ROOT();
    HelperProcess helper;
    ASSERT_EQ(helper.Status(), std::optional<int>(0));
    // The cast keeps the low 16 bits of the process number, so a helper with PID 70000 would use
    // identifier 4464.
    const auto identifier = static_cast<std::uint16_t>(helper.Pid);
    struct Family {
        int IPVersion;
        const char* Address;
        std::uint8_t Type;
        std::size_t Front; // bytes before the ICMP message
    };
    for (const Family family : {Family{4, "127.0.0.1", 8, 20}, Family{6, "::1", 128, 0}}) {
        SCOPED_TRACE(family.Address);
        // The caller's identifier is replaced by the helper's.
        const Bytes echo = Echo(family.Type, 512, 0x0101);
        // The TTL of 9 is deliberately unlike the 64 expected of the reply further down, so the
        // two cannot be mixed up. The helper is asked to listen for 300 ms.
        ASSERT_EQ(helper.Ask(Request(family.IPVersion, family.Address, echo, 9, 300)),
                  std::optional<int>(0));
        std::vector<Bytes> relayed;
        // Each round waits 600 ms, twice the time the helper was told to listen, so a second
        // datagram would still be collected before the loop ends.
        while (const auto message = helper.Receive(600)) {
            relayed.push_back(*message);
        }
        ASSERT_EQ(relayed.size(), 1U) << "the reply, and nothing else";
        const auto read = rawsocket::ParseHelperMessage(relayed[0]);
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->What, rawsocket::HelperMessage::Kind::Datagram);
        EXPECT_EQ(read->Source, AddressOf(family.Address));
        ASSERT_EQ(read->Bytes.size(), family.Front + 512);
        const auto icmp = read->Bytes.subspan(family.Front);
        EXPECT_EQ(icmp[0], family.IPVersion == 4 ? 0 : 129);
        // Both numbers are read with the low byte first, so identifier 4464 (0x1170) appears as
        // 0x70, 0x11.
        EXPECT_EQ(icmp[4] | (icmp[5] << 8), identifier);
        EXPECT_EQ(icmp[6] | (icmp[7] << 8), 3489);
        // The first eight bytes are left out, because the type, the checksum and the identifier
        // differ between the request and its reply.
        EXPECT_TRUE(std::equal(echo.begin() + 8, echo.end(), icmp.begin() + 8));
        if (family.IPVersion == 4) {
            EXPECT_EQ(read->Bytes[0], 0x45);
        } else {
            // For IPv6 the destination and hop limit come from the message header, since the
            // relayed bytes have no IP header that could carry them.
            EXPECT_EQ(read->Destination, AddressOf("::1"));
            EXPECT_EQ(read->HopLimit, 64) << "the hop limit the reply arrived with";
        }
    }
}

// Each refusal is a status and nothing more: nothing is sent, so nothing is relayed. A descriptor
// sent along with a request is dropped, never installed in the helper.
TEST(RawSocketHelper, RefusesWhatIsNoEchoRequestAndKeepsNothingItIsSent) {
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_ROOT();
    HelperProcess helper;
    ASSERT_EQ(helper.Status(), std::optional<int>(0));
    for (const RequestCase& item : Requests()) {
        // Valid requests are left out, as they would really be sent and answered.
        if (item.Error == 0 || item.Message.empty()) {
            continue; // an empty message reads as the end of the caller: below
        }
        SCOPED_TRACE(item.Name);
        EXPECT_EQ(helper.Ask(item.Message), std::optional<int>(item.Error));
        // A short wait is enough to notice an extra message, and it also leaves the channel empty
        // for the next row.
        EXPECT_FALSE(helper.Receive(50).has_value()) << "something was relayed";
    }
    // The pipe shows whether the helper kept the descriptor: its reader sees the end once every
    // copy of the write end is closed. The status is read before the test closes its own copy, so
    // by then the helper has dealt with the message.
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    helper.Send(Request(4, "127.0.0.1", Echo(13)), pipeEnds[1]);
    EXPECT_EQ(helper.Status(), std::optional<int>(EPERM));
    close(pipeEnds[1]);
    char byte = 0;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0) << "someone still holds the pipe's write end";
    close(pipeEnds[0]);
    EXPECT_EQ(helper.OpenDescriptors().size(), 5U);
}

TEST(RawSocketHelper, EndsWhenItsCallerGoesAway) {
    // Nothing is sent to the network here, so root is enough and a private network is not
    // required.
    REQUIRE_ROOT();
    {
        HelperProcess helper;
        // The channel is closed without waiting for the ready status, so the helper has to end
        // with 0 even if its caller leaves during the start.
        close(helper.Channel);
        helper.Channel = -1;
        EXPECT_EQ(helper.ExitStatus(), std::optional<int>(0));
    }
    {
        // An empty message cannot be told from the end of the caller: the helper ends too.
        HelperProcess helper;
        ASSERT_EQ(helper.Status(), std::optional<int>(0));
        helper.Send({});
        EXPECT_EQ(helper.ExitStatus(), std::optional<int>(0));
    }
}

TEST(RawSocketHelper, RefusesToRunWithArgumentsOrWithoutItsChannel) {
    // Root is not required, because the helper must refuse with status 2 for any user. Two empty
    // strings count as arguments as well, and the last row is a single argument of 10000
    // characters.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"/tmp/some/path"}, {"", ""}, {std::string(10000, 'x')}}) {
        HelperProcess helper(arguments);
        EXPECT_EQ(helper.ExitStatus(), std::optional<int>(2));
        // The refusal shows in the exit status alone; no status message may be left on the
        // channel.
        EXPECT_FALSE(helper.Receive(100).has_value());
    }
    HelperProcess withoutChannel({}, false);
    EXPECT_EQ(withoutChannel.ExitStatus(), std::optional<int>(2));
}

// ---- the socket layer's side ----

class HelperFailures : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/rk-helper-XXXXXX";
        // mkdtemp() writes the chosen name into its argument, so the pattern has to be a writable
        // array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }

    std::string Script(const std::string& AName, const std::string& ABody, mode_t AMode = 0755) {
        std::string path = Folder + "/" + AName;
        // The stream is a temporary and closes at the end of this statement. That matters, because
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << ABody << "\n";
        // Setting the mode explicitly makes it independent of the umask.
        chmod(path.c_str(), AMode);
        return path;
    }

    std::string Folder;
};

TEST_F(HelperFailures, AHelperThatCannotServeMeansAccessDenied) {
    const std::string notExecutable = Folder + "/not-executable";
    // A copy of the real helper without execute permission, so the mode is the one reason why it
    // cannot start.
    std::filesystem::copy_file(ROUTERKEEPER_TEST_HELPER, notExecutable);
    chmod(notExecutable.c_str(), 0644);
    // The scripts answer through >&0, as their standard input is the channel. The sleep keeps them
    // alive, so the caller has to judge the answer itself and not just a closed channel. The
    // "long" script sends 13 bytes, one more than a valid status, and "old" sends 8 bytes with a 1
    // where current messages have a 2.
    const struct {
        const char* Name;
        std::string Path;
    } cases[] = {
        {"no helper found", ""},
        {"missing", Folder + "/missing"},
        {"not executable", notExecutable},
        {"a folder", Folder},
        {"ends at once", Script("ends-at-once", "exit 0")},
        {"answers garbage", Script("garbage", "printf 'garbage!' >&0; sleep 1")},
        {"answers with a wrong length",
         Script("long", "printf 'RKS\\002S\\000\\000\\000\\000\\000\\000\\000\\000' >&0; sleep 1")},
        {"answers an old reply",
         Script("old", "printf 'RKS\\001\\000\\000\\000\\000' >&0; sleep 1")},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Name);
        // Reset for each case, so an EACCES found afterwards was set by this call.
        int error = 0;
        EXPECT_EQ(net::TRawSocketHelper::Start(item.Path, error), nullptr);
        EXPECT_EQ(error, EACCES);
    }
}

// Ready, then gone in the middle of a request: the send fails, it does not hang.
TEST_F(HelperFailures, AHelperThatDiesMidRequestFailsTheSend) {
    int error = 0;
    // The script sends a valid ready status of 12 bytes, then blocks in head until the request
    // arrives, and kills itself. The helper thus disappears after the request was sent and before
    // any status could answer it.
    auto helper = net::TRawSocketHelper::Start(
        Script("dies", "printf 'RKS\\002S\\000\\000\\000\\000\\000\\000\\000' >&0; "
                       "head -c 3 >/dev/null; kill -9 $$"),
        error);
    ASSERT_NE(helper, nullptr) << error;
    EXPECT_EQ(helper->Send(4, 64, 1000, AddressOf("127.0.0.1"), Echo(8)), EACCES);
}

TEST_F(HelperFailures, AHelperThatNeverAnswersIsGivenUpAfterFiveSeconds) {
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    // exec puts sleep in place of the shell, so one process is left, and it keeps the channel open
    // without writing. Its 60 seconds exceed the upper bound below, so Start() has to give up by
    // itself.
    EXPECT_EQ(net::TRawSocketHelper::Start(Script("silent", "exec sleep 60"), error), nullptr);
    EXPECT_EQ(error, EACCES);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms for imprecise timing; the upper one allows for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(RawSocketBroker, ABuildTreeProgramUsesTheHelperOfItsBuildUnlessTheVariableNamesOne) {
    {
        const testsupport::ScopedEnv unset("ROUTERKEEPER_RAW_SOCKET", std::nullopt);
        // Both sides are made canonical, because the same file may be spelled in different ways,
        // with ".." or through a link.
        EXPECT_EQ(std::filesystem::weakly_canonical(net::RawSocketHelperPath()),
                  std::filesystem::weakly_canonical(ROUTERKEEPER_TEST_HELPER));
    }
    const testsupport::ScopedEnv given("ROUTERKEEPER_RAW_SOCKET",
                                       "/nowhere/routerkeeper-raw-socket");
    // A path from the variable is compared as plain text: it has to come back exactly as it was
    // given.
    EXPECT_EQ(net::RawSocketHelperPath(), "/nowhere/routerkeeper-raw-socket");
}

} // namespace
