// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// A scripted stand-in for the powerswitch library: it defines the same nine C functions, and a
// test sets up what they return and reads back how they were called. A test executable links
// routerkeeper::powerswitch_scripted instead of routerkeeper::powerswitch, for cases that no
// configuration can produce (negative counts or ids, null texts, a call that throws).
#pragma once

#include "powerswitch.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace routerkeeper::scripted {

struct ScriptedDevice {
    int id = 0;
    std::string name;
    std::string model;
    int lastCommand = 0; // what tdLastSentCommand gives, whatever the mask
};

struct SwitchCall {
    std::string function; // "tdInit", "tdGetName", ...
    std::vector<int> arguments;

    bool operator==(const SwitchCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SwitchCall& call);

class ScriptedSwitch {
public:
    // Forgets devices, overrides, failures and the journal.
    static void reset();

    // The devices, in index order; the count and ids follow from them unless overridden.
    static void setDevices(std::vector<ScriptedDevice> devices);
    // What tdGetNumberOfDevices gives, also 0 or negative, whatever the devices are.
    static void setRawCount(int count);
    // What tdGetDeviceId gives per index (ids may be negative); indexes beyond give -1.
    static void setRawIds(std::vector<int> ids);
    // tdGetName and tdGetModel give null pointers instead of texts.
    static void setNullTexts(bool nullTexts);
    // What tdTurnOn and tdTurnOff give (default 0).
    static void setTurnResult(int result);
    // The nth call (from 1) of the function, counted from now, throws std::runtime_error with
    // the message; 0 means every call.
    static void throwOn(const std::string& function, const std::string& message, int nthCall = 1);

    // Every call since the last reset, with its arguments, in order.
    static std::vector<SwitchCall> journal();
    static std::vector<std::string> functionsCalled();
};

} // namespace routerkeeper::scripted
