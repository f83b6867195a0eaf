// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The copy of the log on standard error, over real pipes, sockets and a terminal: no write ever
// waits, what finds no room is counted, and a background job is never stopped by its terminal.
#include "LogMirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class TTarget { Pipe, StreamSocket };

// A target of small capacity and its reading end.
struct TConnection {
    int reader = -1;
    int writer = -1;

    explicit TConnection(TTarget kind) {
        int fds[2] = {-1, -1};
        if (kind == TTarget::Pipe) {
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return;
            ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        } else {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                return;
            const int small = 4096;
            ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        reader = fds[0];
        writer = fds[1];
        ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
    }
    ~TConnection() {
        CloseReader();
        if (writer >= 0)
            ::close(writer);
    }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    void CloseReader() {
        if (reader >= 0)
            ::close(reader);
        reader = -1;
    }

    std::string ReadWhatIsThere() const {
        std::string all;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(reader, buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(got));
        return all;
    }
};

// Runs body; a write in it that waited for the reader would stop this thread for good, so after
// a bounded wall time a rescuer reads the target empty, lets the body end, and says so.
bool EndsWithoutARescue(const TConnection& connection, const std::function<void()>& body) {
    std::atomic<bool> finished{false};
    std::atomic<bool> rescued{false};
    std::thread rescuer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!finished) {
            if (std::chrono::steady_clock::now() >= deadline) {
                rescued = true;
                connection.ReadWhatIsThere();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    body();
    finished = true;
    rescuer.join();
    return !rescued;
}

// Reads and flushes by turns until nothing waits; gives what was read.
std::string ReadUntilNothingWaits(TLogMirror& mirror, const TConnection& connection) {
    std::string read;
    for (int round = 0; round < 10000; ++round) {
        read += connection.ReadWhatIsThere();
        if (mirror.Flush())
            break;
    }
    return read + connection.ReadWhatIsThere();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start))
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "a line without its line feed";
    return lines;
}

class LogMirrorTarget : public ::testing::TestWithParam<TTarget> {};

TEST_P(LogMirrorTarget, LinesWithoutRoomAreCountedAndTheCountFollowsOnceThereIsRoom) {
    const TConnection connection(GetParam());
    ASSERT_GE(connection.writer, 0);
    TLogMirror mirror(connection.writer);

    // Far more than the target holds, with nobody reading.
    constexpr int lineCount = 2000;
    const auto line = [](int n) {
        return "line " + std::to_string(n) + " " + std::string(90, 'x');
    };
    ASSERT_TRUE(EndsWithoutARescue(connection, [&] {
        for (int n = 0; n < lineCount; ++n)
            mirror.Write(line(n));
    })) << "a write waited for its reader";
    ASSERT_TRUE(mirror.Waiting()) << "the target never filled";
    ASSERT_GE(mirror.WaitDescriptor(), 0);

    const std::vector<std::string> lines = Lines(ReadUntilNothingWaits(mirror, connection));
    EXPECT_FALSE(mirror.Waiting());
    EXPECT_EQ(mirror.WaitDescriptor(), -1);
    // Every line whole and in order, and a count line in place of each run of lines left out
    // (a socket may find room again between two writes, so there can be more than one run).
    int next = 0;
    int countLines = 0;
    for (const std::string& read : lines) {
        const std::string countPrefix = "routerkeeper: ";
        if (read.rfind(countPrefix, 0) == 0) {
            const long leftOut = std::strtol(read.c_str() + countPrefix.size(), nullptr, 10);
            ASSERT_GT(leftOut, 0) << read;
            ASSERT_EQ(read, TLogMirror::LeftOutLine(static_cast<std::uint64_t>(leftOut)));
            next += static_cast<int>(leftOut);
            ++countLines;
            continue;
        }
        ASSERT_EQ(read, line(next)) << "after " << next << " lines";
        ++next;
    }
    EXPECT_EQ(next, lineCount);
    EXPECT_GE(countLines, 1);
    EXPECT_EQ(lines.back().rfind("routerkeeper: ", 0), 0u) << "the last run left out is counted";

    // A line longer than the target holds is taken in parts: it is finished whole before the
    // count of the lines that came while it waited.
    const std::string longLine(20000, 'L');
    ASSERT_TRUE(EndsWithoutARescue(connection, [&] {
        mirror.Write(longLine);
        mirror.Write("dropped 1");
        mirror.Write("dropped 2");
    }));
    ASSERT_TRUE(mirror.Waiting());
    const std::vector<std::string> after = Lines(ReadUntilNothingWaits(mirror, connection));
    mirror.Write("room again");
    const std::vector<std::string> last = Lines(connection.ReadWhatIsThere());
    EXPECT_EQ(after, (std::vector<std::string>{longLine, TLogMirror::LeftOutLine(2)}));
    EXPECT_EQ(last, (std::vector<std::string>{"room again"}));
}

// A reader that has gone away ends nothing: no SIGPIPE ends the test program, none is left
// pending, and nothing is kept waiting for a reader that cannot come back.
TEST_P(LogMirrorTarget, AReaderThatHasGoneEndsNothingAndLeavesNothingWaiting) {
    TConnection connection(GetParam());
    ASSERT_GE(connection.writer, 0);
    connection.CloseReader();
    TLogMirror mirror(connection.writer);
    for (int n = 0; n < 3; ++n)
        mirror.Write("nobody reads this");
    EXPECT_FALSE(mirror.Waiting());
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, LogMirrorTarget,
                         ::testing::Values(TTarget::Pipe, TTarget::StreamSocket),
                         [](const ::testing::TestParamInfo<TTarget>& param) {
                             return param.param == TTarget::Pipe ? std::string("Pipe")
                                                                 : std::string("StreamSocket");
                         });

// How a job in the background of a terminal with `tostop` ended after writing one line to it.
enum TBackgroundEnd { ExitedWithTheLineShown = 0, StoppedByTheTerminal = 10, Other = 20 };

// In a session of its own on a new pseudo-terminal with `tostop` set, a process of a background
// group writes one line to the terminal with `write`; gives how it ended.
int WriteFromTheBackground(const std::function<void(int terminal)>& write) {
    const pid_t session = ::fork();
    if (session < 0)
        return -1;
    if (session == 0) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0)
            ::_exit(Other + 1);
        const char* name = ::ptsname(master);
        // Opened without O_NOCTTY by a session leader: it becomes the controlling terminal,
        // and this process's group its foreground.
        const int terminal = name != nullptr ? ::open(name, O_RDWR) : -1;
        termios modes{};
        if (terminal < 0 || ::tcgetattr(terminal, &modes) != 0)
            ::_exit(Other + 2);
        modes.c_lflag |= TOSTOP;
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (::tcsetattr(terminal, TCSANOW, &modes) != 0)
            ::_exit(Other + 3);
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0); // a group of its own, not the terminal's foreground one
            ::dup2(terminal, STDERR_FILENO);
            write(STDERR_FILENO);
            ::_exit(0);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t done = 0;
        while ((done = ::waitpid(job, &status, WNOHANG | WUNTRACED)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done != job) {
            ::kill(job, SIGKILL);
            ::waitpid(job, &status, 0);
            ::_exit(Other + 4);
        }
        if (WIFSTOPPED(status)) {
            const bool byTerminal = WSTOPSIG(status) == SIGTTOU;
            ::kill(job, SIGKILL);
            ::waitpid(job, &status, 0);
            ::_exit(byTerminal ? StoppedByTheTerminal : Other + 5);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ::_exit(Other + 6);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        char shown[256] = {};
        const ssize_t got = ::read(master, shown, sizeof shown - 1);
        const bool hasLine =
            got > 0 && std::string(shown).find("from the background\n") != std::string::npos;
        ::_exit(hasLine ? ExitedWithTheLineShown : Other + 7);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = ::waitpid(session, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done != session) {
        ::kill(session, SIGKILL);
        ::waitpid(session, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogMirrorOnATerminal, ABackgroundJobWithTostopIsNeverStopped) {
    // The setting at work: a plain write from the background stops the job.
    EXPECT_EQ(WriteFromTheBackground([](int terminal) {
                  const char line[] = "from the background\n";
                  (void)!::write(terminal, line, sizeof line - 1);
              }),
              StoppedByTheTerminal);
    // The copy of the log is shown, and the job goes on.
    EXPECT_EQ(WriteFromTheBackground([](int terminal) {
                  TLogMirror mirror(terminal);
                  mirror.Write("from the background");
              }),
              ExitedWithTheLineShown);
}

} // namespace
