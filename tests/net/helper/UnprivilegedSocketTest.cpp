// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The socket layer in a process without any capability, as routerkeeper and routerkeeper-ping
// run: an ICMP datagram socket where the namespace's ping_group_range admits the process, else
// the helper of the installed layout around this program, which unprivileged_test.sh builds
// (helper with or without CAP_NET_RAW, not executable, missing) and describes in
// ROUTERKEEPER_EXPECT_HELPER and ROUTERKEEPER_EXPECT_WAY. Without them the tests skip.

#include "IdIcmpClient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Expectation() {
    const char* text = std::getenv("ROUTERKEEPER_EXPECT_HELPER");
    return text ? text : "";
}

std::string ExpectedWay() {
    const char* text = std::getenv("ROUTERKEEPER_EXPECT_WAY");
    return text ? text : "";
}

std::string EffectiveCapabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 7));
    }
    return {};
}

class Unprivileged : public ::testing::Test {
protected:
    void SetUp() override {
        if (Expectation().empty())
            GTEST_SKIP() << "run through unprivileged_test.sh";
        ASSERT_TRUE(Expectation() == "works" || Expectation() == "denied") << Expectation();
        ASSERT_NE(geteuid(), 0U);
        ASSERT_EQ(EffectiveCapabilities(), "0000000000000000");
        // The precondition of it all: this process may not open the socket itself.
        ASSERT_EQ(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), -1);
        ASSERT_EQ(errno, EPERM);
    }
};

TEST_F(Unprivileged, PingsThroughTheHelperOrIsDeniedAccess) {
    const char* host = std::getenv("ROUTERKEEPER_TEST_HOST");
    ASSERT_NE(host, nullptr);
    TIdIcmpClient probe;
    probe.SetHost(host);
    probe.SetPacketSize(512);
    probe.SetReceiveTimeout(5000);
    for (int check = 0; check < 3; ++check) {
        SCOPED_TRACE(check);
        if (Expectation() == "works") {
            probe.Ping("Echo", 0);
            EXPECT_EQ(probe.ReplyStatus().Kind, TReplyKind::rkEcho);
            EXPECT_EQ(probe.ReplyStatus().MessageText, "Echo");
            EXPECT_EQ(probe.ReplyStatus().SourceAddress, host);
            EXPECT_EQ(probe.ReplyStatus().ReceivedBytes, 532);
            EXPECT_EQ(probe.ReplyStatus().Ttl, 64);
            if (ExpectedWay() == "datagram") {
                EXPECT_EQ(probe.SocketWay(), TIdSocketWay::IcmpDatagram);
            } else {
                EXPECT_EQ(probe.SocketWay(), TIdSocketWay::Helper);
            }
        } else {
            try {
                probe.Ping("Echo", 0);
                ADD_FAILURE() << "the ping went through";
            } catch (const EIdSocketError& error) {
                EXPECT_EQ(error.LastError(), 10013);
                EXPECT_STREQ(error.what(), "Socket Error # 10013\r\nAccess denied.");
            }
        }
        EXPECT_FALSE(probe.SocketIsOpen());
    }
}

} // namespace
