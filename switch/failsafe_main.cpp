// routerkeeper-failsafe: switches a device back on some time after it was switched off, unless
// an on came first. Started by the library for each off of a device with failsafe_on_after; it
// leaves its parent at once, so it outlives a program that crashes or is killed mid-cycle.
// When the system shuts down it is sent SIGTERM and switches on at once instead of waiting.

#include "StateStore.h"
#include "SwitchConfig.h"
#include "Switching.h"
#include "Transmitter.h"
#include "powerswitch.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

using namespace routerkeeper::powerswitch;

namespace {

constexpr int attempts = 3;
constexpr int secondsBetweenAttempts = 10;

bool parseInteger(std::string_view text, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

int usage() {
    std::fprintf(stderr, "usage: routerkeeper-failsafe --device ID --serial N\n"
                         "Started by the powerswitch library; not meant to be run by hand.\n");
    return 2;
}

double secondsNow() {
    timespec now{};
#ifdef CLOCK_BOOTTIME
    ::clock_gettime(CLOCK_BOOTTIME, &now); // counts a suspend as time that passed
#else
    ::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Waits the given time; gives false when a stop signal ended the wait early.
bool waitUnlessStopped(const sigset_t& stopSignals, double seconds) {
    const double deadline = secondsNow() + seconds;
    for (;;) {
        const double left = deadline - secondsNow();
        if (left <= 0)
            return true;
        timespec timeout{
            static_cast<time_t>(left),
            static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
        const int got = ::sigtimedwait(&stopSignals, nullptr, &timeout);
        if (got > 0)
            return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    long long deviceId = -1;
    long long serial = -1;
    if (argc != 5 || std::string_view(argv[1]) != "--device" ||
        std::string_view(argv[3]) != "--serial" || !parseInteger(argv[2], deviceId) ||
        !parseInteger(argv[4], serial) || deviceId > 0x7fffffff)
        return usage();

    // The device, its command and its delay come from the configuration, never from argv.
    const std::string configPath = switchConfigPath();
    const ParsedConfig config = loadSwitchConfig(configPath);
    if (config.problem) {
        std::fprintf(stderr, "routerkeeper-failsafe: %s\n", config.problem->text().c_str());
        return 2;
    }
    const SwitchDevice* found = findDevice(config.devices, static_cast<int>(deviceId));
    if (found == nullptr || found->failsafeOnAfterSeconds <= 0) {
        std::fprintf(stderr,
                     "routerkeeper-failsafe: %s has no device %lld with failsafe_on_after\n",
                     configPath.c_str(), deviceId);
        return 2;
    }
    const SwitchDevice device = *found;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    // The library waits for this first process; the waiting is done by a child that belongs
    // to no one's session or terminal, and that init (or a subreaper) adopts.
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "routerkeeper-failsafe: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child > 0)
        return 0;
    ::setsid();
    if (::chdir("/") != 0)
        return 1;
    // From here on nobody waits for this process: holding the caller's terminal or pipes open
    // (a log reader, a test runner) for minutes would be wrong, so reports go to syslog.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
    ::openlog("routerkeeper-failsafe", LOG_PID, LOG_USER);

    bool stopped = !waitUnlessStopped(stopSignals, device.failsafeOnAfterSeconds);
    const StateStore store = StateStore::forUser();
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        int result = PS_SUCCESS;
        {
            DeviceLock lock(store, device.id);
            if (!failsafeMustSwitchOn(store.read(device.id), serial))
                return 0;
            result = sendCommandLocked(device, PS_METHOD_TURNON, store);
        }
        if (result == PS_SUCCESS || result == PS_ERROR_STATE_NOT_SAVED) {
            ::syslog(LOG_NOTICE, "switched device %d on%s", device.id,
                     stopped ? " early, asked to stop" : "");
            return 0;
        }
        ::syslog(LOG_WARNING, "switching device %d on failed: %s", device.id, errorText(result));
        if (stopped || attempt == attempts)
            return 1;
        stopped = !waitUnlessStopped(stopSignals, secondsBetweenAttempts);
    }
    return 1;
}
