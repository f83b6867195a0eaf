// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The switch configuration: which devices exist and how each one is switched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routerkeeper::powerswitch {

inline constexpr int defaultTimeoutSeconds = 10;
inline constexpr int maxTimeoutSeconds = 3600;
inline constexpr int maxFailsafeSeconds = 86400;
// Larger files are refused before parsing: a configuration of a few switches is a few hundred
// bytes, and reading an arbitrary file whole into memory must stay bounded.
inline constexpr std::size_t maxConfigBytes = std::size_t{4} * 1024 * 1024;

struct SwitchDevice {
    int id = 0;
    std::string name;
    std::string model;
    std::vector<std::string> onCommand;  // empty: the command is only recorded
    std::vector<std::string> offCommand; // empty: the command is only recorded
    int timeoutSeconds = defaultTimeoutSeconds;
    int failsafeOnAfterSeconds = 0; // 0: no fail-safe
};

struct ConfigProblem {
    std::string source;
    int line = 0; // 0: not tied to a line
    int column = 0;
    std::string message;

    // "source:line:column: message", the form editors and compilers use.
    std::string text() const;
};

struct ParsedConfig {
    std::vector<SwitchDevice> devices;
    std::optional<ConfigProblem> problem; // set: devices is empty
};

// Parses a configuration text; sourceName only labels the problem. Never throws on bad input.
ParsedConfig parseSwitchConfig(std::string_view text, std::string_view sourceName);

// Reads and parses a file. A missing file is not a problem: it gives zero devices.
ParsedConfig loadSwitchConfig(const std::string& path);

// $ROUTERKEEPER_SWITCHES, else the user's file when it exists, else the system-wide one.
std::string switchConfigPath();

const SwitchDevice* findDevice(const std::vector<SwitchDevice>& devices, int id);

} // namespace routerkeeper::powerswitch
