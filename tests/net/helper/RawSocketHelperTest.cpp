// routerkeeper-raw-socket as its callers meet it: the exchange's messages, the real helper
// process (what it opens, what it refuses, what it keeps), and the broker's view of helpers that
// are missing or misbehave. Opening raw sockets needs root; those cases skip otherwise.

#include "PrivateNetwork.h"
#include "RawSocketBroker.h"
#include "RawSocketProtocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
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

Bytes Request(std::uint8_t AIpVersion, std::uint8_t AProtocol) {
    return {'R', 'K', 'S', 1, AIpVersion, AProtocol, 0, 0};
}

int ProtocolOf(int AFamily) {
    return AFamily == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
}

// ---- the messages ----

struct RequestCase {
    const char* Name;
    Bytes Message;
    int Family; // 0: refused with Error
    int Error;
};

const RequestCase kRequests[] = {
    {"icmp", Request(4, 1), AF_INET, 0},
    {"icmpv6", Request(6, 58), AF_INET6, 0},
    {"tcp over IPv4", Request(4, 6), 0, EPROTONOSUPPORT},
    {"udp over IPv4", Request(4, 17), 0, EPROTONOSUPPORT},
    {"raw IP (any protocol)", Request(4, 255), 0, EPROTONOSUPPORT},
    {"icmpv6 over IPv4", Request(4, 58), 0, EPROTONOSUPPORT},
    {"icmp over IPv6", Request(6, 1), 0, EPROTONOSUPPORT},
    {"family 5", Request(5, 1), 0, EAFNOSUPPORT},
    {"family AF_PACKET's number", Request(17, 1), 0, EAFNOSUPPORT},
    {"empty", {}, 0, EINVAL},
    {"one byte short", {'R', 'K', 'S', 1, 4, 1, 0}, 0, EINVAL},
    {"one byte long", {'R', 'K', 'S', 1, 4, 1, 0, 0, 0}, 0, EINVAL},
    {"other magic", {'R', 'K', 'X', 1, 4, 1, 0, 0}, 0, EINVAL},
    {"version 2", {'R', 'K', 'S', 2, 4, 1, 0, 0}, 0, EINVAL},
    {"reserved byte set", {'R', 'K', 'S', 1, 4, 1, 0, 1}, 0, EINVAL},
    {"a reply instead of a request", {'R', 'K', 'S', 1, 0, 0, 0, 0}, 0, EAFNOSUPPORT},
};

TEST(RawSocketProtocol, RequestsAreCheckedAgainstAClosedList) {
    for (const RequestCase& item : kRequests) {
        SCOPED_TRACE(item.Name);
        const rawsocket::RequestCheck check = rawsocket::ParseRequest(item.Message);
        if (item.Family != 0) {
            ASSERT_TRUE(check.Wanted.has_value());
            EXPECT_EQ(check.Wanted->Family, item.Family);
            EXPECT_EQ(check.Wanted->Protocol, ProtocolOf(item.Family));
            const auto encoded = rawsocket::EncodeRequest(item.Family, check.Wanted->Protocol);
            ASSERT_TRUE(encoded.has_value());
            EXPECT_TRUE(std::equal(encoded->begin(), encoded->end(), item.Message.begin(),
                                   item.Message.end()));
        } else {
            EXPECT_FALSE(check.Wanted.has_value());
            EXPECT_EQ(check.Error, item.Error);
        }
    }
    // The client side asks for nothing that the helper would refuse.
    EXPECT_FALSE(rawsocket::EncodeRequest(AF_INET, IPPROTO_TCP).has_value());
    EXPECT_FALSE(rawsocket::EncodeRequest(AF_INET6, IPPROTO_ICMP).has_value());
    EXPECT_FALSE(rawsocket::EncodeRequest(AF_PACKET, IPPROTO_ICMP).has_value());
}

TEST(RawSocketProtocol, RepliesCarryTheErrorNumber) {
    for (const int error : {0, EPERM, EACCES, EAFNOSUPPORT, EMFILE, 0xFFFF}) {
        const rawsocket::Message reply = rawsocket::EncodeReply(error);
        EXPECT_EQ(rawsocket::ParseReply(reply), std::optional<int>(error));
    }
    EXPECT_FALSE(rawsocket::ParseReply(Bytes{'R', 'K', 'S', 1, 0, 1, 0, 0}).has_value());
    EXPECT_FALSE(rawsocket::ParseReply(Bytes{'R', 'K', 'S', 1, 0, 0, 0}).has_value());
    EXPECT_FALSE(rawsocket::ParseReply(Bytes{'X', 'K', 'S', 1, 0, 0, 0, 0}).has_value());
}

// ---- the helper process ----

struct Answer {
    std::optional<int> Error; // nullopt: no reply (the helper ended)
    int Descriptor = -1;
};

class HelperProcess {
public:
    explicit HelperProcess(const std::vector<std::string>& AArguments = {}, bool ASocket = true) {
        int pair[2] = {-1, -1};
        if (ASocket && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        const int input = ASocket ? pair[1] : open("/dev/null", O_RDONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        std::vector<std::string> words = {ROUTERKEEPER_TEST_HELPER};
        words.insert(words.end(), AArguments.begin(), AArguments.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        char* environment[] = {nullptr};
        const int failed = posix_spawn(&Pid, ROUTERKEEPER_TEST_HELPER, &actions, nullptr,
                                       argv.data(), environment);
        posix_spawn_file_actions_destroy(&actions);
        close(input);
        if (failed != 0)
            throw std::runtime_error("cannot start the helper");
        Channel = pair[0];
    }
    ~HelperProcess() {
        if (Channel >= 0)
            close(Channel);
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void Send(const Bytes& AMessage, int APassAlong = -1) const {
        iovec part{const_cast<std::uint8_t*>(AMessage.data()), AMessage.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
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

    Answer Receive() const {
        std::uint8_t buffer[64];
        iovec part{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(Channel, &header, MSG_CMSG_CLOEXEC);
        Answer answer;
        if (got <= 0)
            return answer;
        answer.Error = rawsocket::ParseReply(
            std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_type == SCM_RIGHTS)
                std::memcpy(&answer.Descriptor, CMSG_DATA(item), sizeof(int));
        }
        return answer;
    }

    Answer Ask(const Bytes& AMessage) const {
        Send(AMessage);
        return Receive();
    }

    // The exit status once the helper has ended by itself, within 5 s; nullopt if it did not.
    std::optional<int> ExitStatus() {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // A line of /proc/PID/status, such as "CapEff".
    std::string Status(const std::string& AField) const {
        std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(AField + ":", 0) != 0)
                continue;
            const std::size_t value = line.find_first_not_of(" \t", AField.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        return {};
    }

    std::vector<std::string> OpenDescriptors() const {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    int Channel = -1;
    pid_t Pid = -1;
};

int SocketOption(int AHandle, int AOption) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(AHandle, SOL_SOCKET, AOption, &value, &length);
    return value;
}

#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (!RunningAsRoot())                                                                      \
            GTEST_SKIP() << "needs root: the helper's raw sockets need CAP_NET_RAW";               \
    } while (false)

TEST(RawSocketHelper, HandsOverRawIcmpSocketsAndRefusesEverythingElse) {
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_ROOT();
    HelperProcess helper;
    for (const RequestCase& item : kRequests) {
        if (item.Message.empty())
            continue; // an empty message reads as the end of the caller: below
        SCOPED_TRACE(item.Name);
        const Answer answer = helper.Ask(item.Message);
        ASSERT_TRUE(answer.Error.has_value()) << "the helper gave no reply";
        if (item.Family == 0) {
            EXPECT_EQ(*answer.Error, item.Error);
            EXPECT_EQ(answer.Descriptor, -1);
            continue;
        }
        if (item.Family == AF_INET6 && *answer.Error == EAFNOSUPPORT)
            continue; // a kernel without IPv6
        ASSERT_EQ(*answer.Error, 0);
        ASSERT_GE(answer.Descriptor, 0);
        EXPECT_EQ(SocketOption(answer.Descriptor, SO_DOMAIN), item.Family);
        EXPECT_EQ(SocketOption(answer.Descriptor, SO_TYPE), SOCK_RAW);
        EXPECT_EQ(SocketOption(answer.Descriptor, SO_PROTOCOL), ProtocolOf(item.Family));
        close(answer.Descriptor);
    }
    // A long message of any content is one refused request, not several.
    Bytes flood(4096, 'R');
    const Answer answer = helper.Ask(flood);
    EXPECT_EQ(answer.Error, std::optional<int>(EINVAL));
    EXPECT_EQ(helper.Ask(Request(4, 1)).Error, std::optional<int>(0));
}

TEST(RawSocketHelper, KeepsOnlyNetRawAndNothingItIsSent) {
    REQUIRE_PRIVATE_NETWORK();
    REQUIRE_ROOT();
    HelperProcess helper;
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    // A descriptor sent along with a request is dropped, never installed in the helper.
    helper.Send(Request(4, 1), pipeEnds[1]);
    const Answer answer = helper.Receive();
    ASSERT_EQ(answer.Error, std::optional<int>(0));
    close(answer.Descriptor);
    close(pipeEnds[1]);
    char byte = 0;
    EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0) << "someone still holds the pipe's write end";
    close(pipeEnds[0]);
    // (Once the next answer is in, the helper has closed its copy of the socket it handed over.)
    EXPECT_EQ(helper.Ask(Request(4, 6)).Error, std::optional<int>(EPROTONOSUPPORT));
    EXPECT_EQ(helper.OpenDescriptors(), (std::vector<std::string>{"0", "1", "2"}));

    // Started by root, it still keeps CAP_NET_RAW (bit 13) alone, and can never get more.
    EXPECT_EQ(helper.Status("CapEff"), "0000000000002000");
    EXPECT_EQ(helper.Status("CapPrm"), "0000000000002000");
    EXPECT_EQ(helper.Status("CapInh"), "0000000000000000");
    EXPECT_EQ(helper.Status("CapBnd"), "0000000000002000");
    EXPECT_EQ(helper.Status("CapAmb"), "0000000000000000");
    EXPECT_EQ(helper.Status("NoNewPrivs"), "1");
}

TEST(RawSocketHelper, EndsWhenItsCallerGoesAway) {
    REQUIRE_ROOT();
    {
        HelperProcess helper;
        close(helper.Channel);
        helper.Channel = -1;
        EXPECT_EQ(helper.ExitStatus(), std::optional<int>(0));
    }
    {
        // An empty message cannot be told from the end of the caller: the helper ends too.
        HelperProcess helper;
        helper.Send({});
        EXPECT_EQ(helper.ExitStatus(), std::optional<int>(0));
    }
}

TEST(RawSocketHelper, RefusesToRunWithArgumentsOrWithoutItsChannel) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"/tmp/some/path"}, {"", ""}, {std::string(10000, 'x')}}) {
        HelperProcess helper(arguments);
        EXPECT_EQ(helper.ExitStatus(), std::optional<int>(2));
        EXPECT_FALSE(helper.Receive().Error.has_value());
    }
    HelperProcess withoutChannel({}, false);
    EXPECT_EQ(withoutChannel.ExitStatus(), std::optional<int>(2));
}

// ---- the broker ----

class BrokerFailures : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/rk-broker-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }

    std::string Script(const std::string& AName, const std::string& ABody, mode_t AMode = 0755) {
        std::string path = Folder + "/" + AName;
        std::ofstream(path) << "#!/bin/sh\n" << ABody << "\n";
        chmod(path.c_str(), AMode);
        return path;
    }

    std::string Folder;
};

TEST_F(BrokerFailures, AHelperThatCannotServeMeansAccessDenied) {
    const std::string notExecutable = Folder + "/not-executable";
    std::filesystem::copy_file(ROUTERKEEPER_TEST_HELPER, notExecutable);
    chmod(notExecutable.c_str(), 0644);
    const struct {
        const char* Name;
        std::string Path;
    } cases[] = {
        {"no helper found", ""},
        {"missing", Folder + "/missing"},
        {"not executable", notExecutable},
        {"a folder", Folder},
        {"ends at once", Script("ends-at-once", "exit 0")},
        {"dies mid-request", Script("dies", "head -c 3 >/dev/null; kill -9 $$")},
        {"claims success without a descriptor",
         Script("no-descriptor", "head -c 8 >/dev/null; printf 'RKS\\001\\000\\000\\000\\000' >&0; "
                                 "sleep 1")},
        {"answers garbage", Script("garbage", "head -c 8 >/dev/null; printf 'garbage!' >&0")},
        {"answers with a wrong length",
         Script("long", "head -c 8 >/dev/null; printf 'RKS\\001\\000\\000\\000\\000\\000' >&0")},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.Name);
        for (const auto lifetime :
             {net::THelperLifetime::PerOpen, net::THelperLifetime::PerProgram}) {
            net::TRawSocketBroker broker(item.Path, lifetime);
            const net::TRawSocketOpen opened = broker.Open(AF_INET, IPPROTO_ICMP);
            EXPECT_EQ(opened.Handle, -1);
            EXPECT_EQ(opened.Error, EACCES);
            // Asked again, it fails the same way (a fresh helper for a failed one).
            EXPECT_EQ(broker.Open(AF_INET, IPPROTO_ICMP).Error, EACCES);
        }
    }
}

TEST_F(BrokerFailures, AHelperThatNeverAnswersIsGivenUpAfterFiveSeconds) {
    net::TRawSocketBroker broker(Script("silent", "exec sleep 60"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(broker.Open(AF_INET, IPPROTO_ICMP).Error, EACCES);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(RawSocketBroker, PassesTheHelpersOwnRefusalOn) {
    REQUIRE_ROOT();
    net::TRawSocketBroker broker(ROUTERKEEPER_TEST_HELPER);
    // Nothing the helper would refuse is even asked.
    EXPECT_EQ(broker.Open(AF_INET, IPPROTO_TCP).Error, EPROTONOSUPPORT);
    for (int round = 0; round < 3; ++round) {
        const net::TRawSocketOpen opened = broker.Open(AF_INET, IPPROTO_ICMP);
        ASSERT_GE(opened.Handle, 0) << "errno " << opened.Error;
        EXPECT_EQ(SocketOption(opened.Handle, SO_TYPE), SOCK_RAW);
        EXPECT_NE(fcntl(opened.Handle, F_GETFD) & FD_CLOEXEC, 0);
        close(opened.Handle);
    }
}

TEST(RawSocketBroker, ABuildTreeProgramUsesTheHelperOfItsBuild) {
    EXPECT_EQ(std::filesystem::weakly_canonical(net::RawSocketHelperPath()),
              std::filesystem::weakly_canonical(ROUTERKEEPER_TEST_HELPER));
}

} // namespace
