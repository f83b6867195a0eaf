// What was last sent to each device, kept across restarts and shared with the fail-safe helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace routerkeeper::powerswitch {

struct DeviceState {
    long long serial = 0; // counts every command attempted, so a waiting fail-safe can tell
                          // whether another command came after the off it guards
    int lastSent = 0;     // last command that succeeded: 1 on, 2 off, 0 none
    int lastAttempt = 0;  // last command attempted, whether or not it succeeded
    bool lastAttemptOk = false;
};

std::string formatDeviceState(const DeviceState& state);
// nullopt for anything that is not a complete state written by formatDeviceState.
std::optional<DeviceState> parseDeviceState(std::string_view text);

// $XDG_STATE_HOME/routerkeeper, default ~/.local/state/routerkeeper; nullopt without a home.
std::optional<std::string> stateDirectory();

class StateStore {
public:
    explicit StateStore(std::string directory);

    // The store of the user's state directory; invalid when there is none.
    static StateStore forUser();

    bool valid() const { return !directory_.empty(); }
    const std::string& directory() const { return directory_; }
    std::string statePath(int deviceId) const;

    std::optional<DeviceState> read(int deviceId) const;
    // Replaces the file so that a crash at any moment leaves either the old or the new state.
    bool write(int deviceId, const DeviceState& state) const;

private:
    std::string directory_;
};

// Serialises the commands to one device across processes (the program, the tool, fail-safes):
// an exclusive lock on a file beside the state, held while a command runs. The lock goes with
// the process, so a crash never leaves it held.
class DeviceLock {
public:
    DeviceLock(const StateStore& store, int deviceId);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace routerkeeper::powerswitch
