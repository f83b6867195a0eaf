// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Sending a command to a device: the state bookkeeping, the transmitter and the fail-safe.
#pragma once

#include "StateStore.h"
#include "SwitchConfig.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace routerkeeper::powerswitch {

// Receives one line for every command that is refused or fails: the device, how the command
// ended and why. The library hands these to the system log.
using Report = std::function<void(const std::string& line)>;

// How long a command waits for another one to the same device: that one's time limit and a
// margin for starting it and saving the state.
std::chrono::milliseconds lockPatience(const SwitchDevice& device);

// Sends PS_METHOD_TURNON or PS_METHOD_TURNOFF. The attempt is written to the state before the
// command runs, and an off is refused when that cannot be saved; the command becomes the
// device's last sent command only when it succeeded, so a failed command never claims the
// switch is on or off. An off to a device with a fail-safe first starts the fail-safe helper,
// and is not sent when it cannot be started.
int sendCommand(const SwitchDevice& device, int method, const StateStore& store,
                const Report& report);

// The same, for a caller that already holds the device's lock and wants no fail-safe started.
int sendCommandLocked(const SwitchDevice& device, int method, const StateStore& store,
                      const Report& report);

// The helper, by the rule every helper of routerkeeper is found by (HelperProgram.h), anchored at
// the library: $ROUTERKEEPER_FAILSAFE; the helper of the build for a library of the build tree;
// <lib>/../libexec/routerkeeper/ beside the library; the configured install path.
std::optional<std::string> failsafeHelperPath();

// Everything a fail-safe needs, fixed when its off goes out: it reads no configuration and no
// environment of its own, so an edited or moved file, or a caller whose environment the
// library does not trust, cannot make it switch anything else or keep its state elsewhere.
struct FailsafeJob {
    SwitchDevice device; // id, name, on command, time limit and delay
    long long token = 0; // names this fail-safe in the device's state
    std::string stateDirectory;
};

std::string encodeFailsafeJob(const FailsafeJob& job);
// nullopt, with why, for anything encodeFailsafeJob did not make or that would be unsafe to
// run: a relative program, a relative state folder, values out of range.
std::optional<FailsafeJob> decodeFailsafeJob(std::string_view text, std::string* why);

// Whether the fail-safe with the given token must still switch on, judged from the device's
// state now: yes while the duty recorded there is its own (a later off that went out hands it
// to that off's fail-safe; a working on settles it), and when there is no usable state at all,
// since a fail-safe errs on the side of power.
bool failsafeMustSwitchOn(const std::optional<DeviceState>& now, long long token);

// A device's name as it may stand in a log line: quoted, its quotes and backslashes as \x22 and
// \x5c, its control characters escaped as EscapedText() escapes them.
std::string quotedName(const std::string& name);

} // namespace routerkeeper::powerswitch
