// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The C interface: one session per process, holding the devices read from the configuration.

#include "powerswitch.h"

#include "EscapedText.h"
#include "StateStore.h"
#include "SwitchConfig.h"
#include "Switching.h"
#include "SystemLog.h"
#include "Transmitter.h"

#include <memory>
#include <mutex>
#include <syslog.h>
#include <vector>

namespace routerkeeper::powerswitch {
namespace {

struct DeviceTable {
    std::string configPath;
    std::optional<std::string> problem;
    std::vector<SwitchDevice> devices;
};

class Session {
public:
    void init() {
        std::lock_guard guard(mutex_);
        load();
    }

    // Keeps the devices: switch calls may still follow (a power-cycle that outlives its
    // window), and they must address the devices the caller discovered, not a file edited since.
    void close() { std::lock_guard guard(mutex_); }

    template <typename Action> auto withTable(Action action) {
        std::lock_guard guard(mutex_);
        if (!current_)
            load();
        return action(*current_);
    }

private:
    void load() {
        auto table = std::make_shared<DeviceTable>();
        table->configPath = switchConfigPath();
        ParsedConfig parsed = loadSwitchConfig(table->configPath);
        // Not written anywhere: the host's standard error is not the library's to use. It quotes
        // the file, and callers print it as it is.
        if (parsed.problem)
            table->problem = text::EscapedText(parsed.problem->text());
        table->devices = std::move(parsed.devices);
        // Texts handed out earlier point into the old table; it is kept so they stay valid.
        if (current_)
            retired_.push_back(std::move(current_));
        current_ = std::move(table);
    }

    std::mutex mutex_;
    std::shared_ptr<DeviceTable> current_;
    std::vector<std::shared_ptr<DeviceTable>> retired_;
};

Session& session() {
    static Session* instance = new Session(); // never destroyed: calls may come during exit
    return *instance;
}

const char* deviceText(int deviceId, std::string SwitchDevice::*field) {
    return session().withTable([&](const DeviceTable& table) {
        const SwitchDevice* device = findDevice(table.devices, deviceId);
        return device != nullptr ? ((*device).*field).c_str() : "";
    });
}

void reportToSystemLog(const std::string& line) {
    writeSystemLog(LOG_WARNING, line);
}

int sendTo(int deviceId, int method) {
    // The device is copied so that the lock is not held while the command runs.
    std::optional<SwitchDevice> device =
        session().withTable([&](const DeviceTable& table) -> std::optional<SwitchDevice> {
            if (const SwitchDevice* found = findDevice(table.devices, deviceId))
                return *found;
            return std::nullopt;
        });
    if (!device) {
        reportToSystemLog("device " + std::to_string(deviceId) + ": " +
                          (method == PS_METHOD_TURNON ? "on" : "off") +
                          " refused, command not run: " + errorText(PS_ERROR_UNKNOWN_DEVICE));
        return PS_ERROR_UNKNOWN_DEVICE;
    }
    return sendCommand(*device, method, StateStore::forUser(), reportToSystemLog);
}

} // namespace
} // namespace routerkeeper::powerswitch

using namespace routerkeeper::powerswitch;

extern "C" {

void tdInit(void) {
    session().init();
}

void tdClose(void) {
    session().close();
}

int tdGetNumberOfDevices(void) {
    return session().withTable(
        [](const DeviceTable& table) { return static_cast<int>(table.devices.size()); });
}

int tdGetDeviceId(int deviceIndex) {
    return session().withTable([&](const DeviceTable& table) {
        if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= table.devices.size())
            return -1;
        return table.devices[static_cast<std::size_t>(deviceIndex)].id;
    });
}

const char* tdGetName(int deviceId) {
    return deviceText(deviceId, &SwitchDevice::name);
}

const char* tdGetModel(int deviceId) {
    return deviceText(deviceId, &SwitchDevice::model);
}

int tdLastSentCommand(int deviceId, int methodsSupported) {
    const bool known = session().withTable(
        [&](const DeviceTable& table) { return findDevice(table.devices, deviceId) != nullptr; });
    if (!known)
        return 0;
    const std::optional<DeviceState> state = StateStore::forUser().read(deviceId);
    if (!state || (state->lastSent & methodsSupported) == 0)
        return 0;
    return state->lastSent;
}

int tdTurnOn(int deviceId) {
    return sendTo(deviceId, PS_METHOD_TURNON);
}

int tdTurnOff(int deviceId) {
    return sendTo(deviceId, PS_METHOD_TURNOFF);
}

const char* psErrorText(int code) {
    return errorText(code);
}

const char* psConfigurationPath(void) {
    return session().withTable([](const DeviceTable& table) { return table.configPath.c_str(); });
}

const char* psConfigurationProblem(void) {
    return session().withTable([](const DeviceTable& table) -> const char* {
        return table.problem ? table.problem->c_str() : nullptr;
    });
}

} // extern "C"
