#include "Switching.h"

#include "Environment.h"
#include "Transmitter.h"
#include "powerswitch.h"

#include <dlfcn.h>
#include <unistd.h>

#ifndef ROUTERKEEPER_FAILSAFE_INSTALLED_PATH
#define ROUTERKEEPER_FAILSAFE_INSTALLED_PATH "/usr/libexec/routerkeeper/routerkeeper-failsafe"
#endif
// The helper's place relative to the installed library, so an installation moved as a whole
// (a staging directory, another prefix) still finds its own helper.
#ifndef ROUTERKEEPER_FAILSAFE_FROM_LIBDIR
#define ROUTERKEEPER_FAILSAFE_FROM_LIBDIR "../libexec/routerkeeper/routerkeeper-failsafe"
#endif

namespace routerkeeper::powerswitch {

namespace {

constexpr const char* failsafeName = "routerkeeper-failsafe";

bool isExecutable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

bool startFailsafe(const SwitchDevice& device, long long serial) {
    const std::optional<std::string> helper = failsafeHelperPath();
    if (!helper)
        return false;
    // Only the device id and the serial travel: the helper reads the device's command and its
    // delay from the configuration itself, so no caller can make it run anything else.
    return runDetachingProgram(
        {*helper, "--device", std::to_string(device.id), "--serial", std::to_string(serial)});
}

int transmit(const SwitchDevice& device, int method) {
    const auto& argv = method == PS_METHOD_TURNON ? device.onCommand : device.offCommand;
    if (argv.empty())
        return PS_SUCCESS; // a device without a command only records it
    return runCommand(argv, device.timeoutSeconds);
}

int send(const SwitchDevice& device, int method, const StateStore& store, bool withFailsafe) {
    DeviceState state = store.read(device.id).value_or(DeviceState{});
    state.serial += 1;
    state.lastAttempt = method;
    state.lastAttemptOk = false;
    bool saved = store.write(device.id, state);

    if (withFailsafe && method == PS_METHOD_TURNOFF && device.failsafeOnAfterSeconds > 0 &&
        !startFailsafe(device, state.serial))
        return PS_ERROR_FAILSAFE;

    const int result = transmit(device, method);
    if (result != PS_SUCCESS)
        return result;
    state.lastSent = method;
    state.lastAttemptOk = true;
    saved = store.write(device.id, state) && saved;
    return saved ? PS_SUCCESS : PS_ERROR_STATE_NOT_SAVED;
}

} // namespace

int sendCommand(const SwitchDevice& device, int method, const StateStore& store) {
    DeviceLock lock(store, device.id);
    return send(device, method, store, true);
}

int sendCommandLocked(const SwitchDevice& device, int method, const StateStore& store) {
    return send(device, method, store, false);
}

std::optional<std::string> failsafeHelperPath() {
    if (auto given = environmentValue("ROUTERKEEPER_FAILSAFE"))
        return given;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&failsafeHelperPath), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string library = info.dli_fname;
        const std::size_t slash = library.rfind('/');
        if (slash != std::string::npos) {
            const std::string directory = library.substr(0, slash);
            for (const std::string& candidate :
                 {directory + "/" + failsafeName,
                  directory + "/" + ROUTERKEEPER_FAILSAFE_FROM_LIBDIR})
                if (isExecutable(candidate))
                    return candidate;
        }
    }
    if (isExecutable(ROUTERKEEPER_FAILSAFE_INSTALLED_PATH))
        return std::string(ROUTERKEEPER_FAILSAFE_INSTALLED_PATH);
    return std::nullopt;
}

bool failsafeMustSwitchOn(const std::optional<DeviceState>& now, long long guardedSerial) {
    if (!now || now->serial == guardedSerial)
        return true;
    if (now->lastAttempt == PS_METHOD_TURNOFF)
        return false; // a later off started a fail-safe of its own
    // A later on that worked ends the job; one that failed or was cut short does not.
    return !(now->lastAttempt == PS_METHOD_TURNON && now->lastAttemptOk);
}

} // namespace routerkeeper::powerswitch
