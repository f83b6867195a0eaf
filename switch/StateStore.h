// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// What was last sent to each device, kept across restarts and shared with the fail-safe helper.
#pragma once

#include <chrono>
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
    long long failsafe = 0; // serial of the off whose fail-safe owes the device its on; 0: none
};

std::string formatDeviceState(const DeviceState& state);
// nullopt for anything that is not a complete state written by formatDeviceState.
std::optional<DeviceState> parseDeviceState(std::string_view text);

// $XDG_STATE_HOME/routerkeeper, default ~/.local/state/routerkeeper; nullopt without a home.
std::optional<std::string> stateDirectory();

// The files live in a folder that only this user may own and write. Every file in it is opened
// relative to the opened folder and without following symbolic links, and a file that is not a
// regular file of this user is refused: a link or FIFO planted there is never written through,
// read from or waited on.
class StateStore {
public:
    explicit StateStore(std::string directory);

    // The store of the user's state directory; invalid when there is none.
    static StateStore forUser();

    bool valid() const { return !directory_.empty(); }
    const std::string& directory() const { return directory_; }
    std::string statePath(int deviceId) const;

    // nullopt when there is no usable state; why then says what was wrong, and stays empty
    // when there simply is no state yet.
    std::optional<DeviceState> read(int deviceId, std::string* why = nullptr) const;
    // Replaces the file so that a crash at any moment leaves either the old or the new state.
    bool write(int deviceId, const DeviceState& state, std::string* why = nullptr) const;
    // When the folder has no space left, removes the device's own state file (one that is not
    // this user's regular file stays): true when no state is left. Needs no space itself, so a
    // full folder that cannot take a new state can still lose the old one.
    bool forgetWhenFull(int deviceId) const;

    // Opens (creating it when missing) the folder; -1 with why set when it is not usable.
    int openDirectory(std::string* why) const;

private:
    std::string directory_;
};

// Serialises the commands to one device across processes (the program, the tool, fail-safes):
// an exclusive lock on a file beside the state, held while a command runs. The lock goes with
// the process, so a crash never leaves it held. Waiting for it is bounded: a holder that never
// lets go (a stopped process, a foreign one) must not freeze the caller.
class DeviceLock {
public:
    DeviceLock(const StateStore& store, int deviceId, std::chrono::milliseconds patience);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Not held because another holder kept it past the patience given.
    bool timedOut() const { return timedOut_; }
    // Why it is not held.
    const std::string& problem() const { return problem_; }

private:
    int fd_ = -1;
    bool timedOut_ = false;
    std::string problem_;
};

} // namespace routerkeeper::powerswitch
