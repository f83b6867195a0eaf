// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Reading what somebody else may have put there (a settings file, the switch file, a state file,
// a job on a pipe) without letting it decide how much memory is taken or whether the reader
// waits: every read stops a byte past its limit, and a file is opened so that a FIFO or a
// terminal planted under its name neither blocks the opening nor becomes ours.

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace routerkeeper::base {

struct BoundedReading {
    std::string text;       // what was read, never more than the limit
    int error = 0;          // errno of the open, fstat or read that failed; 0 when none did
    mode_t otherKind = 0;   // the file type (S_IFMT bits) of a path that is not a regular file
    bool overLimit = false; // the source holds more than the limit; text is then cut at it
    bool ok() const { return error == 0 && otherKind == 0 && !overLimit; }
};

// Reads the descriptor to its end or to one byte past the limit, retrying on EINTR. The
// descriptor stays open.
BoundedReading readAtMost(int fd, std::size_t limit);

// Opens the path for reading (links followed) without waiting for a writer and without taking a
// terminal, refuses whatever is not a regular file before its first read, reads it as
// readAtMost() does and closes it.
BoundedReading readRegularFile(const std::string& path, std::size_t limit);

// "a folder", "a FIFO", "a character device", "a block device", "a socket", "a symbolic link",
// else "not a regular file": for a reason written to a person.
const char* fileKindName(mode_t kind);

} // namespace routerkeeper::base
