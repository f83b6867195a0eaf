#include "StateStore.h"

#include "Environment.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace routerkeeper::powerswitch {

namespace {

constexpr std::string_view header = "# routerkeeper switch state, rewritten on every command\n";

bool parseNumber(std::string_view text, long long& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

bool makeDirectories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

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

} // namespace

std::string formatDeviceState(const DeviceState& state) {
    std::string text(header);
    text += "serial = " + std::to_string(state.serial) + "\n";
    text += "last_sent = " + std::to_string(state.lastSent) + "\n";
    text += "last_attempt = " + std::to_string(state.lastAttempt) + "\n";
    text += "last_attempt_ok = " + std::to_string(state.lastAttemptOk ? 1 : 0) + "\n";
    text += "end = 1\n";
    return text;
}

std::optional<DeviceState> parseDeviceState(std::string_view text) {
    DeviceState state;
    int seen = 0;
    bool ended = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt; // every line the writer makes is complete
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t equals = line.find(" = ");
        if (equals == std::string_view::npos || ended)
            return std::nullopt;
        const std::string_view key = line.substr(0, equals);
        long long value = 0;
        if (!parseNumber(line.substr(equals + 3), value))
            return std::nullopt;
        const bool command = value >= 0 && value <= 2;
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
        } else if (key == "end" && value == 1 && seen == 15) {
            ended = true;
            continue;
        }
        if (bit == 0 || (seen & bit) != 0)
            return std::nullopt; // unknown, out of range or repeated
        seen |= bit;
    }
    if (!ended)
        return std::nullopt;
    return state;
}

std::optional<std::string> stateDirectory() {
    auto base = userDirectory("XDG_STATE_HOME", ".local/state");
    if (!base)
        return std::nullopt;
    return *base + "/routerkeeper";
}

StateStore::StateStore(std::string directory)
    : directory_(std::move(directory)) {}

StateStore StateStore::forUser() {
    return StateStore(stateDirectory().value_or(std::string()));
}

std::string StateStore::statePath(int deviceId) const {
    return directory_ + "/device-" + std::to_string(deviceId) + ".state";
}

std::optional<DeviceState> StateStore::read(int deviceId) const {
    if (!valid())
        return std::nullopt;
    const int fd = ::open(statePath(deviceId).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || text.size() > 4096)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return parseDeviceState(text);
}

bool StateStore::write(int deviceId, const DeviceState& state) const {
    if (!valid() || !makeDirectories(directory_))
        return false;
    const std::string path = statePath(deviceId);
    // One temporary name per device is enough: writers of a device hold its DeviceLock.
    const std::string temporary = path + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return false;
    // The data must be on disk before the rename makes it the state, and the rename itself
    // must be on disk before the caller is told the state is saved.
    const bool written = writeAll(fd, formatDeviceState(state)) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int directoryFd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0)
        return false;
    const bool synced = ::fsync(directoryFd) == 0;
    ::close(directoryFd);
    return synced;
}

DeviceLock::DeviceLock(const StateStore& store, int deviceId) {
    if (!store.valid() || !makeDirectories(store.directory()))
        return;
    const std::string path = store.directory() + "/device-" + std::to_string(deviceId) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0)
        return;
    int locked = 0;
    do
        locked = ::flock(fd_, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

DeviceLock::~DeviceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace routerkeeper::powerswitch
