// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "StateStore.h"

#include "BoundedRead.h"
#include "UserDirectories.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace routerkeeper::powerswitch {

namespace {

// Starts with # so that parseDeviceState skips it, and ends with a newline because the parser
// refuses an incomplete line.
constexpr std::string_view header = "# routerkeeper switch state, rewritten on every command\n";
// The sum of the bits parseDeviceState gives its fields: 1 + 2 + 4 + 8 + 16. A new field needs a
// bit of its own and a new sum here.
constexpr int allFields = 31;
constexpr int failsafeField = 16;

// The whole text must be the number: from_chars skips no blanks and takes no plus sign, "12x"
// stops short of the end, and an overflow is reported as an error. Negative numbers pass, so the
// caller checks the range.
bool parseNumber(std::string_view text, long long& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// Creates the path step by step: "/a/b/c" tries /a, /a/b and then the whole path once no slash is
// left. Starting the search at 1 passes over the leading slash, which would give an empty prefix.
// EEXIST is accepted whatever stands there; openDirectory checks the last folder itself.
bool makeDirectories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// A single write may take only part of the text, so the loop goes on from what was taken. A result
// of 0 counts as failure, or the loop could turn forever without progress.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void setWhy(std::string* why, std::string text) {
    if (why != nullptr)
        *why = std::move(text);
}

// A file of the folder is trusted only when it is a regular file of this user.
bool trustworthy(const struct stat& info, const std::string& path, std::string* why) {
    // The link case can only come from write and forgetWhenFull, which look at the name itself
    // with fstatat. openInFolder examines an opened file, and O_NOFOLLOW has refused links by
    // then.
    if (!S_ISREG(info.st_mode)) {
        setWhy(why,
               path + (S_ISLNK(info.st_mode) ? " is a symbolic link" : " is not a regular file"));
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        setWhy(why, path + " is owned by another user");
        return false;
    }
    return true;
}

// O_NONBLOCK: a FIFO planted under the name opens at once (and is then refused) instead of
// waiting for a writer.
int openInFolder(int directoryFd, const std::string& directory, const std::string& name, int flags,
                 std::string* why) {
    const std::string path = directory + "/" + name;
    int fd = -1;
    do
        fd = ::openat(directoryFd, name.c_str(),
                      flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // O_NOFOLLOW reports a link as ELOOP. A missing file leaves why as it was: read relies on
        // that to tell "no state yet" from a real problem, and DeviceLock adds its own text for
        // this case.
        if (errno == ELOOP)
            setWhy(why, path + " is a symbolic link");
        else if (errno != ENOENT)
            setWhy(why, path + ": " + std::strerror(errno));
        return -1;
    }
    // The check is made on the open descriptor, not on the name, so the file examined is the very
    // file the caller goes on to use, even if the name is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !trustworthy(info, path, why)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes its descriptor on every way out of a scope. A negative number is allowed, so the result
// of an open can be wrapped first and tested afterwards. Copies are ruled out because two owners
// would close the same number twice, and by then it may belong to another file.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string stateName(int deviceId) {
    return "device-" + std::to_string(deviceId) + ".state";
}

} // namespace

// The "end" line comes last on purpose: a text cut off anywhere before it is refused by
// parseDeviceState. Keys, the " = " between key and value, and the 0 or 1 for the flag must stay
// as the parser expects them.
std::string formatDeviceState(const DeviceState& state) {
    std::string text(header);
    text += "serial = " + std::to_string(state.serial) + "\n";
    text += "last_sent = " + std::to_string(state.lastSent) + "\n";
    text += "last_attempt = " + std::to_string(state.lastAttempt) + "\n";
    text += "last_attempt_ok = " + std::to_string(state.lastAttemptOk ? 1 : 0) + "\n";
    text += "failsafe = " + std::to_string(state.failsafe) + "\n";
    text += "end = 1\n";
    return text;
}

std::optional<DeviceState> parseDeviceState(std::string_view text) {
    DeviceState state;
    // One bit for each field read, used to refuse repeats and to judge completeness at the "end"
    // line. There the failsafe bit is added before comparing: 15 becomes 31 and passes, while 7,
    // with last_attempt_ok missing, becomes 23 and is refused.
    int seen = 0;
    bool ended = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt; // every line the writer makes is complete
        const std::string_view line = text.substr(0, newline);
        // The line is taken off before it is examined, so each continue below moves on to the next
        // line.
        text.remove_prefix(newline + 1);
        if (line.empty() || line.front() == '#')
            continue;
        // The separator is one blank on each side, so "serial=7" is refused. Once "end" was seen,
        // only empty lines and comments may follow.
        const std::size_t equals = line.find(" = ");
        if (equals == std::string_view::npos || ended)
            return std::nullopt;
        const std::string_view key = line.substr(0, equals);
        long long value = 0;
        if (!parseNumber(line.substr(equals + 3), value))
            return std::nullopt;
        const bool command = value >= 0 && value <= 2;
        // Stays 0 when no branch matches. The range tests are part of the branch conditions, so
        // "last_sent = 3" fails in the same way as an unknown key.
        int bit = 0;
        if (key == "serial" && value >= 0) {
            state.serial = value;
            bit = 1;
        } else if (key == "last_sent" && command) {
            state.lastSent = static_cast<int>(value);
            bit = 2;
        } else if (key == "last_attempt" && command) {
            state.lastAttempt = static_cast<int>(value);
            bit = 4;
        } else if (key == "last_attempt_ok" && (value == 0 || value == 1)) {
            state.lastAttemptOk = value == 1;
            bit = 8;
        } else if (key == "failsafe" && value >= 0) {
            state.failsafe = value;
            bit = failsafeField;
        } else if (key == "end" && value == 1 && (seen | failsafeField) == allFields) {
            // A file written before fail-safes were named in it has no "failsafe" line: its
            // last command stays known, and no helper is owed the on.
            ended = true;
            continue;
        }
        if (bit == 0 || (seen & bit) != 0)
            return std::nullopt; // unknown, out of range or repeated
        seen |= bit;
    }
    // Also refuses an empty text, for which the loop never runs.
    if (!ended)
        return std::nullopt;
    return state;
}

std::optional<std::string> stateDirectory() {
    auto home = base::userDirectory("XDG_STATE_HOME", ".local/state");
    if (!home)
        return std::nullopt;
    return *home + "/routerkeeper";
}

StateStore::StateStore(std::string directory)
    : directory_(std::move(directory)) {}

// Without a home the store gets an empty directory name, which is what valid() tests;
// openDirectory then fails with a reason, and no path is built from the empty name.
StateStore StateStore::forUser() {
    return StateStore(stateDirectory().value_or(std::string()));
}

// In this file the full path serves only the messages; the files themselves are reached by name
// relative to the opened folder.
std::string StateStore::statePath(int deviceId) const {
    return directory_ + "/" + stateName(deviceId);
}

// Hands an open descriptor to the caller, who must close it; the methods here wrap it in a
// Descriptor at once. On success why is left untouched.
int StateStore::openDirectory(std::string* why) const {
    if (!valid()) {
        setWhy(why, "there is no state folder (no home directory)");
        return -1;
    }
    if (!makeDirectories(directory_)) {
        setWhy(why, directory_ + " cannot be created: " + std::strerror(errno));
        return -1;
    }
    // The folders above belong to the user's setup and may be links; this one is the
    // library's own.
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link in this place can show up as either error, and ENOTDIR is also what an ordinary
        // file gives, hence the question mark in the message.
        setWhy(why, directory_ + (errno == ELOOP || errno == ENOTDIR
                                      ? std::string(" is not a folder (a symbolic link?)")
                                      : ": " + std::string(std::strerror(errno))));
        return -1;
    }
    struct stat info {};
    // The text is built before the descriptor is closed, since close may change errno. The first
    // failing test decides it: a folder of mode 0755 passes, one of 0775 has the group write bit
    // and is refused.
    std::string problem;
    if (::fstat(fd, &info) != 0)
        problem = directory_ + ": " + std::strerror(errno);
    else if (info.st_uid != ::geteuid())
        problem = directory_ + " is owned by another user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        problem = directory_ + " may be written by other users";
    if (!problem.empty()) {
        ::close(fd);
        setWhy(why, problem);
        return -1;
    }
    return fd;
}

std::optional<DeviceState> StateStore::read(int deviceId, std::string* why) const {
    // Cleared first so that an empty why after nullopt reliably means there is no state yet, even
    // if the caller reuses the string.
    setWhy(why, std::string());
    if (!valid())
        return std::nullopt;
    // Reading creates nothing: a missing folder simply means no state yet.
    if (::access(directory_.c_str(), F_OK) != 0)
        return std::nullopt;
    const Descriptor directory(openDirectory(why));
    if (directory.get() < 0)
        return std::nullopt;
    const Descriptor fd(
        openInFolder(directory.get(), directory_, stateName(deviceId), O_RDONLY, why));
    if (fd.get() < 0)
        return std::nullopt;
    // Far more than the writer ever makes: whatever is larger was not written by it.
    const base::BoundedReading reading = base::readAtMost(fd.get(), 4096);
    // Stays empty both when the reading is not ok and when the parser refuses the text; the caller
    // gets the same message for the two.
    std::optional<DeviceState> state;
    if (reading.ok())
        state = parseDeviceState(reading.text);
    if (!state)
        setWhy(why, statePath(deviceId) + " does not hold a complete state");
    return state;
}

bool StateStore::write(int deviceId, const DeviceState& state, std::string* why) const {
    const Descriptor directory(openDirectory(why));
    if (directory.get() < 0)
        return false;
    const std::string name = stateName(deviceId);
    // The rename further down replaces whatever bears the name, so an entry that is not this
    // user's regular file must be refused before anything is written. A missing file makes fstatat
    // fail and passes: it is the first state of this device.
    struct stat existing {};
    if (::fstatat(directory.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !trustworthy(existing, statePath(deviceId), why))
        return false;
    // One temporary name per device is enough: writers of a device hold its DeviceLock, so
    // whatever stands under that name is a leftover of a writer that died, or planted; it is
    // removed (a link as a link), never opened.
    const std::string temporary = name + ".tmp";
    // O_EXCL lets the open succeed only if it creates the file, so the data never goes into one
    // that stood there before. One leftover is removed and the open repeated once; a second
    // failure is reported.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = ::openat(directory.get(), temporary.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlinkat(directory.get(), temporary.c_str(), 0) == 0)
        fd = ::openat(directory.get(), temporary.c_str(), flags, 0600);
    if (fd < 0) {
        setWhy(why, directory_ + "/" + temporary + ": " + std::strerror(errno));
        return false;
    }
    // The data must be on disk before the rename makes it the state, and the rename itself
    // must be on disk before the caller is told the state is saved.
    const bool written = writeAll(fd, formatDeviceState(state)) && ::fsync(fd) == 0;
    // Kept because close below may overwrite errno. The message uses this value when writing or
    // syncing failed, and the current errno when close or renameat did.
    const int writeError = errno;
    // close stands first so that it runs even when writing failed. The rename comes last and only
    // happens once both went well, so the old state stays in place after any failure up to here.
    if (::close(fd) != 0 || !written ||
        ::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
        setWhy(why, statePath(deviceId) +
                        " could not be written: " + std::strerror(written ? errno : writeError));
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return false;
    }
    // The rename has already taken effect here, so false does not mean that the old state is still
    // in the file, only that the new one is not confirmed on disk.
    if (::fsync(directory.get()) != 0) {
        setWhy(why, directory_ + " could not be synced: " + std::strerror(errno));
        return false;
    }
    return true;
}

// f_bavail counts the blocks open to ordinary users; as long as there is one, nothing is removed
// and the answer is false. A state file that is already missing counts as success, as no old state
// is left to mislead a reader.
bool StateStore::forgetWhenFull(int deviceId) const {
    std::string ignored;
    const Descriptor directory(openDirectory(&ignored));
    struct statvfs space {};
    if (directory.get() < 0 || ::fstatvfs(directory.get(), &space) != 0 || space.f_bavail > 0)
        return false;
    const std::string name = stateName(deviceId);
    struct stat existing {};
    if (::fstatat(directory.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return trustworthy(existing, statePath(deviceId), &ignored) &&
           ::unlinkat(directory.get(), name.c_str(), 0) == 0;
}

// The folder descriptor is closed when the constructor ends; only the lock file's stays open. That
// file is left in place afterwards: if it were deleted, a newcomer could lock a fresh file of the
// same name while another process still held the old one.
DeviceLock::DeviceLock(const StateStore& store, int deviceId, std::chrono::milliseconds patience) {
    const Descriptor directory(store.openDirectory(&problem_));
    if (directory.get() < 0)
        return;
    const std::string name = "device-" + std::to_string(deviceId) + ".lock";
    const int fd =
        openInFolder(directory.get(), store.directory(), name, O_RDWR | O_CREAT, &problem_);
    if (fd < 0) {
        if (problem_.empty())
            problem_ = store.directory() + "/" + name + " cannot be opened";
        return;
    }
    // Polled rather than blocking: a blocking flock cannot be given a time limit without
    // signals, which belong to the host program.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The wait doubles from 2 ms (4, 8, 16, 32) and then stays at 50 ms: a short command is
    // noticed soon, a long one costs few wakeups.
    std::chrono::milliseconds pause(2);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        // Only these two errors mean "try again"; any other would come back on each try, so it
        // ends the wait at once.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            problem_ = store.directory() + "/" + name + ": " + std::strerror(errno);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested after a try, so a patience of 0 still makes one attempt. The sleep is cut to the
        // time left: with 10 ms the pauses are about 2, 4 and 4 ms, followed by a last try.
        if (now >= deadline) {
            timedOut_ = true;
            // Adding 999 rounds up to whole seconds, so that 250 ms reads as 1 s and not as 0 s.
            problem_ = "another command to this device held its lock for more than " +
                       std::to_string((patience.count() + 999) / 1000) + " s";
            break;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::close(fd);
}

// Closing the descriptor releases the flock. After a failed attempt fd_ is still -1, because the
// constructor closed the file itself.
DeviceLock::~DeviceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace routerkeeper::powerswitch
