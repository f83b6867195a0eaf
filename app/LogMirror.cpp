// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "LogMirror.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Held back on this thread while writing. SIGPIPE: a reader that has gone away would end the
// process. SIGTTOU: a background job writing to its terminal with `tostop` set would be stopped;
// with the signal held back the terminal takes the write instead (termios(3): the write is
// allowed when the process blocks or ignores SIGTTOU), and no signal is raised at all.
class TWriteSignalsHeld {
public:
    TWriteSignalsHeld() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pendingBefore;
        sigpending(&pendingBefore);
        pipeWasPending_ = sigismember(&pendingBefore, SIGPIPE) == 1;
        sigset_t held = pipeOnly_;
        sigaddset(&held, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &held, &previousMask_);
    }
    ~TWriteSignalsHeld() {
        // Taken off again only when the write raised it, so nobody else's signal is swallowed.
        if (brokenPipe_ && !pipeWasPending_) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipeOnly_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    TWriteSignalsHeld(const TWriteSignalsHeld&) = delete;
    TWriteSignalsHeld& operator=(const TWriteSignalsHeld&) = delete;

    void BrokenPipe() { brokenPipe_ = true; }

private:
    sigset_t pipeOnly_{};
    sigset_t previousMask_{};
    bool pipeWasPending_ = false;
    bool brokenPipe_ = false;
};

} // namespace

TLogMirror::TLogMirror(int target)
    : target_(target) {}

TLogMirror::~TLogMirror() {
    Release();
}

std::string TLogMirror::LeftOutLine(std::uint64_t count) {
    return "routerkeeper: " + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
           " left out here while standard error was full";
}

// A pipe or a terminal is opened again through /proc, which gives a description of our own to
// make non-blocking: the one behind standard error is shared with the shell or the service
// manager, and non-blocking there would surprise them. A socket is written with send() told not
// to wait. A regular file never makes a write wait.
void TLogMirror::Open() {
    if (channel_.fd >= 0)
        return;
    struct stat info {};
    if (::fstat(target_, &info) != 0)
        return;
    if (S_ISSOCK(info.st_mode)) {
        channel_ = {target_, false, true};
        return;
    }
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        const std::string path = "/proc/self/fd/" + std::to_string(target_);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            channel_ = {own, true, false};
            return;
        }
        // No /proc, or a pipe made by another user: a pipe is made non-blocking where it
        // stands (its other writers, if any, are ours); a terminal is written as it is.
        if (S_ISFIFO(info.st_mode)) {
            const int flags = ::fcntl(target_, F_GETFL);
            if (flags >= 0)
                ::fcntl(target_, F_SETFL, flags | O_NONBLOCK);
        }
    }
    channel_ = {target_, false, false};
}

void TLogMirror::Release() {
    if (channel_.owned)
        ::close(channel_.fd);
    channel_ = {};
}

// Nobody can read what waits (the reader has gone, the descriptor is broken): it is dropped
// without a count line, which could never arrive either.
void TLogMirror::Forget() {
    pending_.clear();
    leftOut_ = 0;
    Release();
}

TLogMirror::TSendResult TLogMirror::Send(std::string& data) {
    TWriteSignalsHeld held;
    while (!data.empty()) {
        const ssize_t got = channel_.socket ? ::send(channel_.fd, data.data(), data.size(),
                                                     MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(channel_.fd, data.data(), data.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return TSendResult::Full;
        if (got <= 0) {
            if (got < 0 && errno == EPIPE)
                held.BrokenPipe();
            return TSendResult::Failed;
        }
        data.erase(0, static_cast<std::size_t>(got));
    }
    return TSendResult::Written;
}

// Room as poll(2) sees it: for a pipe a free page, for a socket a buffer at most a quarter
// full, so that a reader who has read again is not met by a count line squeezed into the last
// few bytes and then by another. A reader that has gone counts too: the write then finds out.
bool TLogMirror::HasRoom() const {
    pollfd room{channel_.fd, POLLOUT, 0};
    int ready = 0;
    do
        ready = ::poll(&room, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void TLogMirror::Write(std::string_view line) {
    if (Waiting() && !(HasRoom() && Flush())) {
        ++leftOut_;
        return;
    }
    Open();
    if (channel_.fd < 0)
        return;
    std::string record(line);
    record += '\n';
    const std::size_t whole = record.size();
    switch (Send(record)) {
    case TSendResult::Written:
        Release();
        break;
    case TSendResult::Full:
        if (record.size() < whole)
            pending_ = std::move(record);
        else
            ++leftOut_;
        break;
    case TSendResult::Failed:
        Forget();
        break;
    }
}

bool TLogMirror::Flush() {
    if (!Waiting()) {
        Release();
        return true;
    }
    Open();
    if (channel_.fd < 0) {
        Forget();
        return true;
    }
    while (Waiting()) {
        if (pending_.empty()) {
            pending_ = LeftOutLine(leftOut_) + '\n';
            leftOut_ = 0;
        }
        switch (Send(pending_)) {
        case TSendResult::Written:
            break;
        case TSendResult::Full:
            return false;
        case TSendResult::Failed:
            Forget();
            return true;
        }
    }
    Release();
    return true;
}
