// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "BoundedRead.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace routerkeeper::base {

// Reads a descriptor in chunks of at most 64 KiB and tells a clean end, a failed read and too much
// data apart in one result. For a path, it opens the file first, checks what kind it is on the
// open descriptor, and only then runs the same loop. After a failed read the text gathered so far
// stays in the result beside the error.
BoundedReading readAtMost(int fd, std::size_t limit) {
    BoundedReading reading;
    std::array<char, 65536> buffer{};
    // One byte past the limit is all it takes to know there is more.
    while (reading.text.size() <= limit) {
        // With a limit of 100 and 100 bytes held, this asks for 1 more: getting 0 means the source
        // fits exactly, getting 1 ends the loop as over the limit.
        const std::size_t wanted = std::min(buffer.size(), limit + 1 - reading.text.size());
        const ssize_t got = ::read(fd, buffer.data(), wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reading.error = errno;
            return reading;
        }
        if (got == 0)
            return reading;
        reading.text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    reading.overLimit = true;
    reading.text.resize(limit);
    return reading;
}

BoundedReading readRegularFile(const std::string& path, std::size_t limit) {
    BoundedReading reading;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reading.error = errno;
        return reading;
    }
    struct stat info {};
    // Asking the descriptor, not the path, ties the answer to the very file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        // Saved before the close below, which may change errno.
        reading.error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        reading.otherKind = info.st_mode & S_IFMT;
    } else {
        reading = readAtMost(fd, limit);
    }
    ::close(fd);
    return reading;
}

const char* fileKindName(mode_t kind) {
    // The mask lets a caller pass a whole st_mode as well as the bare type bits.
    switch (kind & S_IFMT) {
    case S_IFDIR:
        return "a folder";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "not a regular file";
    }
}

} // namespace routerkeeper::base
