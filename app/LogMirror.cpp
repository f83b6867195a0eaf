#include "LogMirror.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <unistd.h>

void MirrorLogLine(std::string_view line, int fd) {
    std::string record(line);
    record += '\n';

    // A reader that has gone away would raise SIGPIPE, which ends a process by default. The
    // signal is held back for this thread while writing and taken off again if the write raised
    // it (only when it was not pending before, so nobody else's signal is swallowed).
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask);

    std::size_t written = 0;
    bool brokenPipe = false;
    while (written < record.size()) {
        const ssize_t got = ::write(fd, record.data() + written, record.size() - written);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            brokenPipe = got < 0 && errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(got);
    }

    if (brokenPipe && !wasPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}
