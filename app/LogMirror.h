// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// A copy of the activity log on standard error, so the desktop session's journal (or a
// service's) keeps what the window shows after the window is gone.
//
// The copy is written on the window's thread and must never hold it up: a reader that stops
// reading, a terminal whose output is stopped, a background job on a terminal with `tostop`
// would otherwise stall every handler and both timers. So no write waits. A line that finds no
// room is left out and counted, and so is every line after it until the reader has made room
// again (poll(2) says the target is writable); then one line says how many were left out, and
// copying goes on. A line only partly taken is finished first, so no line is torn.
// Qt-free; the window watches WaitDescriptor() for room and calls Flush().

#include <cstdint>
#include <string>
#include <string_view>

class TLogMirror {
public:
    // Copies to what `target` refers to at each write (standard error by default), so a
    // redirection made later is followed.
    explicit TLogMirror(int target = 2);
    ~TLogMirror();
    TLogMirror(const TLogMirror&) = delete;
    TLogMirror& operator=(const TLogMirror&) = delete;

    // Writes one line, already on one line and escaped, followed by a line feed, or leaves it
    // out and counts it. A closed reader or any other error ends nothing: the line is lost.
    void Write(std::string_view line);

    // Writes what waits: the rest of a partly written line, then the count of those left out.
    // True when nothing waits any more.
    bool Flush();

    bool Waiting() const { return !pending_.empty() || leftOut_ > 0; }

    // While something waits, the descriptor whose room it waits for; -1 otherwise.
    int WaitDescriptor() const { return Waiting() ? channel_.fd : -1; }

    // The line that reports lines left out, without its line feed.
    static std::string LeftOutLine(std::uint64_t count);

private:
    enum class TSendResult { Written, Full, Failed };

    struct TChannel {
        int fd = -1;
        bool owned = false;  // a description of our own, closed when nothing waits
        bool socket = false; // written with send(), which can be told not to wait
    };

    bool HasRoom() const;
    void Open();
    void Release();
    void Forget();
    TSendResult Send(std::string& data);

    int target_;
    TChannel channel_;
    // The unwritten rest of the line (or count line) being written.
    std::string pending_;
    std::uint64_t leftOut_ = 0;
};
