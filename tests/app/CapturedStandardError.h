// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Standard error goes into a pipe of the test's own while a CapturedStandardError lives.

#include <QByteArray>

#include <fcntl.h>
#include <unistd.h>

class CapturedStandardError {
public:
    CapturedStandardError() {
        if (::pipe(pipe_) != 0)
            return;
        saved_ = ::dup(2);
        ::dup2(pipe_[1], 2);
    }
    ~CapturedStandardError() {
        Restore();
        for (const int fd : pipe_)
            if (fd >= 0)
                ::close(fd);
    }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    // Stops capturing and returns everything written meanwhile. Read without waiting for the
    // pipe's end: a writer may still hold a descriptor of its own for it.
    QByteArray Take() {
        Restore();
        QByteArray all;
        ::fcntl(pipe_[0], F_SETFL, ::fcntl(pipe_[0], F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(pipe_[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, got);
        return all;
    }

    int ReadEnd() const { return pipe_[0]; }
    int WriteEnd() const { return pipe_[1]; }

private:
    void Restore() {
        if (saved_ < 0)
            return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};
