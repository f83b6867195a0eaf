// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The library's reports as the system log receives them: a socket of the test's own stands at
// /dev/log in a private mount namespace, so nothing reaches the machine's real log.
#include "SwitchTestSupport.h"
#include "powerswitch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

using switchtest::IsolatedSwitchEnvironment;

namespace {

constexpr int cannotIsolate = 77;

// In the calling (child) process: a private /dev holding only null and a datagram socket as
// log. Gives the socket, or -1 when this process may not make mount namespaces.
int privateLogSocket(const std::string& scratch) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -1;
    const std::string realDev = scratch + "/real-dev";
    ::mkdir(realDev.c_str(), 0700);
    if (::mount("/dev", realDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return -1;
    const int null = ::open("/dev/null", O_CREAT | O_WRONLY, 0666);
    if (null < 0 || ::close(null) != 0 ||
        ::mount((realDev + "/null").c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

std::vector<std::string> receiveAll(int fd) {
    std::vector<std::string> lines;
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, 2000) > 0) {
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        lines.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return lines;
}

TEST(SystemLog, ReceivesEveryRefusalAndFailureUnderTheNameRouterkeeper) {
    IsolatedSwitchEnvironment env;
    env.writeConfig("[[device]]\nid = 5\nname = \"ROUTERN\"\n"
                    "off = [\"/bin/sh\", \"-c\", \"exit 3\"]\non = [\"/bin/true\"]\n");
    const std::string found = env.dir.file("received");
    const int code = switchtest::runInChildWithin(std::chrono::seconds(30), [&] {
        const int log = privateLogSocket(env.dir.path());
        if (log < 0)
            return cannotIsolate;
        tdInit();
        tdTurnOff(5); // fails with exit status 3
        tdTurnOn(9);  // no such device
        tdTurnOn(5);  // works: nothing to report
        std::filesystem::remove_all(env.dir.file("state"));
        switchtest::writeFile(env.dir.file("state"), "a file where a folder should be");
        tdTurnOff(5); // refused: its guard cannot be saved
        std::string all;
        for (const std::string& line : receiveAll(log))
            all += line + "\n";
        switchtest::writeFile(found, all);
        return 0;
    });
    if (code == cannotIsolate)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(code, 0);
    const std::string received = switchtest::readFile(found);
    std::istringstream lines(received);
    std::vector<std::string> messages;
    for (std::string line; std::getline(lines, line);)
        messages.push_back(line);
    ASSERT_EQ(messages.size(), 3u) << received;
    const std::vector<std::vector<std::string>> expected = {
        {"device 5 \"ROUTERN\": off failed, exit status 3", "non-zero exit status"},
        {"device 9: on refused, command not run", "no device with this id"},
        {"device 5 \"ROUTERN\": off refused, command not run", "not switched off",
         env.dir.file("state")},
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // "<12>" is user.warning; the process id follows the name.
        EXPECT_EQ(messages[i].rfind("<12>", 0), 0u) << messages[i];
        EXPECT_NE(messages[i].find(" routerkeeper["), std::string::npos) << messages[i];
        for (const std::string& part : expected[i])
            EXPECT_NE(messages[i].find(part), std::string::npos) << part << "\nin " << messages[i];
    }
}

// The library lives in someone else's process: the host's own log name, facility and option
// stay as the host set them, and nothing reaches the host's standard error, neither from a
// failing command's report nor from a configuration file that cannot be used.
TEST(SystemLog, LeavesTheHostsLogNameAndStandardErrorAlone) {
    IsolatedSwitchEnvironment env;
    env.writeConfig("[[device]]\nid = 5\nname = \"ROUTERN\"\n"
                    "off = [\"/bin/sh\", \"-c\", \"exit 3\"]\n");
    const std::string found = env.dir.file("received");
    const std::string hostStderr = env.dir.file("host-stderr");
    const std::string problem = env.dir.file("problem");
    const int code = switchtest::runInChildWithin(std::chrono::seconds(30), [&] {
        const int log = privateLogSocket(env.dir.path());
        if (log < 0)
            return cannotIsolate;
        const int err = ::open(hostStderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0)
            return 2;
        ::openlog("host-program", LOG_NDELAY, LOG_LOCAL0);
        ::syslog(LOG_NOTICE, "before");
        tdInit();
        tdTurnOff(5); // fails with exit status 3: the library reports it
        ::syslog(LOG_NOTICE, "after");
        env.writeConfig("[[device]\nid = ");
        tdInit(); // a file that cannot be used: told through psConfigurationProblem only
        const char* why = psConfigurationProblem();
        switchtest::writeFile(problem, why != nullptr ? why : "");
        std::string all;
        for (const std::string& line : receiveAll(log))
            all += line + "\n";
        switchtest::writeFile(found, all);
        return 0;
    });
    if (code == cannotIsolate)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(code, 0);
    std::istringstream lines(switchtest::readFile(found));
    std::vector<std::string> messages;
    for (std::string line; std::getline(lines, line);)
        messages.push_back(line);
    ASSERT_EQ(messages.size(), 3u) << switchtest::readFile(found);
    // "<133>" is local0.notice, the host's own facility; "<12>" the library's user.warning.
    EXPECT_EQ(messages[0].rfind("<133>", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(" host-program: before"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1].rfind("<12>", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find(" routerkeeper["), std::string::npos) << messages[1];
    EXPECT_NE(messages[1].find("exit status 3"), std::string::npos) << messages[1];
    EXPECT_EQ(messages[2].rfind("<133>", 0), 0u) << messages[2];
    EXPECT_NE(messages[2].find(" host-program: after"), std::string::npos) << messages[2];
    EXPECT_FALSE(switchtest::readFile(problem).empty());
    EXPECT_EQ(switchtest::readFile(hostStderr), "");
}

// Whether the text holds a byte of a C0 control, DEL, or a C1 control in UTF-8.
bool holdsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// A device name from the switch file is in the failure's line: its line break cannot start a
// line of its own in the log, nor its escape sequence act on whoever reads the log. What the
// command itself prints reaches neither the log nor the host's output.
TEST(SystemLog, ANameCannotForgeALineAndACommandsOutputIsNotPassedOn) {
    IsolatedSwitchEnvironment env;
    env.writeConfig("[[device]]\nid = 5\n"
                    "name = \"ROUTERN\\nJan  1 00:00:00 host routerkeeper[1]: device 5 "
                    "\\u001b[32mswitched on\"\n"
                    "off = [\"/bin/sh\", \"-c\", \"printf '\\\\033]0;owned\\\\007out\\\\n'; "
                    "printf '\\\\033[2Jerr\\\\n' >&2; exit 3\"]\non = [\"/bin/true\"]\n");
    const std::string found = env.dir.file("received");
    const std::string output = env.dir.file("output");
    const int code = switchtest::runInChildWithin(std::chrono::seconds(30), [&] {
        const int log = privateLogSocket(env.dir.path());
        if (log < 0)
            return cannotIsolate;
        // The host's own standard output and error, where a command's output would go.
        const int host = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (host < 0 || ::dup2(host, 1) < 0 || ::dup2(host, 2) < 0)
            return 1;
        tdInit();
        tdTurnOff(5);
        std::string all;
        for (const std::string& line : receiveAll(log))
            all += line + '\0';
        switchtest::writeFile(found, all);
        return 0;
    });
    if (code == cannotIsolate)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(code, 0);
    const std::string received = switchtest::readFile(found);
    ASSERT_FALSE(received.empty());
    const std::string message = received.substr(0, received.size() - 1);
    ASSERT_EQ(message.find('\0'), std::string::npos) << "more than one message:\n" << received;
    EXPECT_FALSE(holdsControl(message)) << message;
    EXPECT_NE(message.find("\"ROUTERN\\nJan  1 00:00:00 host routerkeeper[1]: device 5 "
                           "\\e[32mswitched on\": off failed, exit status 3"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("owned"), std::string::npos) << message;
    EXPECT_EQ(switchtest::readFile(output), "");
}

} // namespace
