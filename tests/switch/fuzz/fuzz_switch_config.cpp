// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// libFuzzer target for the switch configuration parser: any input must give either devices
// that satisfy the parser's promises or a problem and no devices, and never a crash.
#include "SwitchConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

using namespace routerkeeper::powerswitch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedConfig parsed = parseSwitchConfig(text, "fuzz.toml");
    if (parsed.problem) {
        if (!parsed.devices.empty() || parsed.problem->text().empty())
            std::abort();
        return 0;
    }
    std::set<int> ids;
    for (const SwitchDevice& device : parsed.devices) {
        if (device.id < 0 || !ids.insert(device.id).second)
            std::abort();
        if (device.timeoutSeconds < 1 || device.timeoutSeconds > maxTimeoutSeconds ||
            device.failsafeOnAfterSeconds < 0 || device.failsafeOnAfterSeconds > maxFailsafeSeconds)
            std::abort();
        for (const auto* command : {&device.onCommand, &device.offCommand})
            if (!command->empty() && (command->front().empty() || command->front()[0] != '/'))
                std::abort();
        if (device.name.find('\0') != std::string::npos)
            std::abort();
    }
    return 0;
}
