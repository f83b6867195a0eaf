// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "BoundedRead.h"

#include "ScratchSpace.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using routerkeeper::base::BoundedReading;
using routerkeeper::base::readAtMost;
using routerkeeper::base::readRegularFile;

// Checks bounded reading from both ends: readRegularFile by path and readAtMost by descriptor. The
// fixture's tests put files, a FIFO, a socket and a link into a scratch folder, read them back,
// and compare the text with the reason fields of the BoundedReading. A cut reading keeps its text
// but is not ok(). The pipe tests need no folder, so they stand outside the fixture and feed
// readAtMost from a second thread or hand it a bad descriptor.
class BoundedRead : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) const {
        std::string path = scratch_.file(name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed out. Opening truncates, so a later write under the
        // same name replaces the old text.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // GoogleTest builds a new fixture for each test, so names such as "file" cannot clash between
    // tests.
    testsupport::TempDir scratch_;
};

// Sizes around the limit, and around the 64 KiB a single read takes at most.
TEST_F(BoundedRead, AFileIsWholeUpToItsLimitAndCutOneBytePast) {
    struct Case {
        std::size_t size;
        std::size_t limit;
    };
    for (const Case c :
         {Case{0, 0}, Case{0, 10}, Case{10, 10}, Case{11, 10}, Case{10, 9}, Case{65536, 65536},
          Case{65537, 65536}, Case{200000, 200000}, Case{200000, 150000}, Case{1, 0}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        std::string text(c.size, '\0');
        // A changing pattern shows a lost or repeated chunk. 65536 % 26 is 16, so the second 64
        // KiB starts with 'q', not 'a'.
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        const BoundedReading reading = readRegularFile(write("file", text), c.limit);
        EXPECT_EQ(reading.error, 0);
        EXPECT_EQ(reading.otherKind, 0U);
        // Being cut is not an error: 11 bytes with limit 10 give error 0, overLimit true and the
        // first 10 bytes. Exactly 10 bytes are whole.
        EXPECT_EQ(reading.overLimit, c.size > c.limit);
        EXPECT_EQ(reading.ok(), c.size <= c.limit);
        EXPECT_EQ(reading.text, text.substr(0, c.limit));
    }
}

// Nothing but a regular file is read, and nothing planted under the name makes the reader wait.
TEST_F(BoundedRead, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    const std::string fifo = scratch_.file("fifo");
    // Nobody opens the FIFO for writing, so a plain blocking open for reading would wait here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = scratch_.file("socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address and the byte held back supply it.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding is what creates the socket's file.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        mode_t kind;
        const char* name;
    };
    for (const Case& c : {Case{fifo, S_IFIFO, "a FIFO"}, Case{scratch_.path(), S_IFDIR, "a folder"},
                          Case{"/dev/null", S_IFCHR, "a character device"}}) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        const BoundedReading reading = readRegularFile(c.path, 100);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(reading.ok());
        // otherKind holds the type bits alone, without permissions, so it equals the S_IF
        // constant.
        EXPECT_EQ(reading.otherKind, c.kind);
        EXPECT_EQ(reading.text, "");
        EXPECT_STREQ(routerkeeper::base::fileKindName(reading.otherKind), c.name);
    }
    // A socket cannot be opened at all: its errno is the reason.
    const BoundedReading socketReading = readRegularFile(socketPath, 100);
    EXPECT_FALSE(socketReading.ok());
    EXPECT_EQ(socketReading.error, ENXIO);
    ::close(listener);

    const BoundedReading missing = readRegularFile(scratch_.file("missing"), 100);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.ok());

    // Links are followed: the kind that counts is the target's.
    fs::create_symlink(write("target", "through a link"), scratch_.file("link"));
    EXPECT_EQ(readRegularFile(scratch_.file("link"), 100).text, "through a link");
}

TEST(BoundedReadKinds, EveryKindHasItsName) {
    EXPECT_STREQ(routerkeeper::base::fileKindName(S_IFBLK), "a block device");
    EXPECT_STREQ(routerkeeper::base::fileKindName(S_IFSOCK), "a socket");
    EXPECT_STREQ(routerkeeper::base::fileKindName(S_IFLNK), "a symbolic link");
    EXPECT_STREQ(routerkeeper::base::fileKindName(0), "not a regular file");
}

// A pipe delivers in pieces as its writer writes; the reading goes on to the end or the limit.
TEST(BoundedReadPipe, PiecesAreJoinedUpToTheEndOrTheLimit) {
    // The writer sends 30000 bytes, so the second limit is passed by exactly one.
    for (const std::size_t limit : {std::size_t{100000}, std::size_t{29999}}) {
        SCOPED_TRACE(limit);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // The thread owns the write end. Its close is the end of file that the reading with limit
        // 100000 waits for.
        std::thread writer([writeEnd = ends[1]] {
            const std::string piece(10000, 'p');
            for (int i = 0; i < 3; ++i) {
                if (::write(writeEnd, piece.data(), piece.size()) !=
                    static_cast<ssize_t>(piece.size()))
                    break;
                // The pause lets the reader drain one piece before the next arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::close(writeEnd);
        });
        const BoundedReading reading = readAtMost(ends[0], limit);
        // Join before closing the read end, or a late write would hit a pipe without a reader and
        // raise SIGPIPE.
        writer.join();
        ::close(ends[0]);
        EXPECT_EQ(reading.error, 0);
        EXPECT_EQ(reading.overLimit, limit < 30000);
        EXPECT_EQ(reading.text, std::string(std::min<std::size_t>(limit, 30000), 'p'));
    }
}

TEST(BoundedReadPipe, AReadThatFailsGivesItsErrno) {
    // -1 is never an open descriptor, so the first read fails.
    const BoundedReading reading = readAtMost(-1, 10);
    EXPECT_EQ(reading.error, EBADF);
    EXPECT_FALSE(reading.ok());
}

} // namespace
