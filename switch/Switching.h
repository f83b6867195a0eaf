// Sending a command to a device: the state bookkeeping, the transmitter and the fail-safe.
#pragma once

#include "StateStore.h"
#include "SwitchConfig.h"

#include <optional>
#include <string>

namespace routerkeeper::powerswitch {

// Sends PS_METHOD_TURNON or PS_METHOD_TURNOFF. The attempt is written to the state before the
// command runs; the command becomes the device's last sent command only when it succeeded, so a
// failed command never claims the switch is on or off. An off to a device with a fail-safe
// first starts the fail-safe helper, and is not sent when it cannot be started.
int sendCommand(const SwitchDevice& device, int method, const StateStore& store);

// The same, for a caller that already holds the device's lock and wants no fail-safe started.
int sendCommandLocked(const SwitchDevice& device, int method, const StateStore& store);

// The helper program: $ROUTERKEEPER_FAILSAFE, else next to the library (the build tree), else
// ../libexec/routerkeeper below the library's directory, else the installed path.
std::optional<std::string> failsafeHelperPath();

// Whether a fail-safe that guards the off with the given serial must still switch on, judged
// from the device's state now. No state: yes, the fail-safe errs on the side of power.
bool failsafeMustSwitchOn(const std::optional<DeviceState>& now, long long guardedSerial);

} // namespace routerkeeper::powerswitch
