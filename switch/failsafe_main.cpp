// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// routerkeeper-failsafe: switches a device back on some time after it was switched off, unless
// an on came first. Started by the library for each off of a device with failsafe_on_after; it
// leaves its parent at once, so it outlives a program that crashes or is killed mid-cycle.
// When the system shuts down it is sent SIGTERM and switches on at once instead of waiting.
// Its job (the device, its on command, the delay, the state folder) comes whole from the
// library on a pipe, as the library had it when the off went out.

#include "BoundedRead.h"
#include "StateStore.h"
#include "SwitchConfig.h"
#include "Switching.h"
#include "SystemLog.h"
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
    std::fprintf(stderr, "usage: routerkeeper-failsafe --job-fd FD\n"
                         "Started by the powerswitch library; not meant to be run by hand.\n");
    return 2;
}

void report(const std::string& line) {
    writeSystemLog(LOG_WARNING, "fail-safe: " + line);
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
    long long jobFd = -1;
    if (argc != 3 || std::string_view(argv[1]) != "--job-fd" || !parseInteger(argv[2], jobFd) ||
        jobFd < 3 || jobFd > 1024)
        return usage();
    // The whole job: the writer put it into the pipe before this program started. No job is
    // larger than the configuration it came from.
    const routerkeeper::base::BoundedReading reading =
        routerkeeper::base::readAtMost(static_cast<int>(jobFd), maxConfigBytes);
    ::close(static_cast<int>(jobFd));
    std::string why = "its descriptor could not be read";
    const std::optional<FailsafeJob> job =
        reading.ok() ? decodeFailsafeJob(reading.text, &why) : std::nullopt;
    if (!job) {
        std::fprintf(stderr, "routerkeeper-failsafe: no job on descriptor %lld: %s\n", jobFd,
                     why.c_str());
        return 2;
    }
    const SwitchDevice& device = job->device;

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
    bool stopped = !waitUnlessStopped(stopSignals, device.failsafeOnAfterSeconds);
    const StateStore store(job->stateDirectory);
    const std::string label = "device " + std::to_string(device.id) + " " + quotedName(device.name);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        int result = PS_SUCCESS;
        {
            DeviceLock lock(store, device.id, lockPatience(device));
            if (lock.timedOut()) {
                result = PS_ERROR_BUSY;
                report(label + ": on postponed: " + lock.problem());
            } else {
                // Without the lock (an unusable state folder) the device is switched on all the
                // same: a fail-safe errs on the side of power.
                if (!failsafeMustSwitchOn(store.read(device.id), job->token))
                    return 0;
                result = sendCommandLocked(device, PS_METHOD_TURNON, store, report);
            }
        }
        if (result == PS_SUCCESS || result == PS_ERROR_STATE_NOT_SAVED) {
            writeSystemLog(LOG_NOTICE, "fail-safe: " + label + " switched on" +
                                           (stopped ? " early, asked to stop" : ""));
            return 0;
        }
        if (stopped || attempt == attempts) {
            writeSystemLog(LOG_ERR, "fail-safe: " + label + " could not be switched on: " +
                                        errorText(result) + "; giving up");
            return 1;
        }
        stopped = !waitUnlessStopped(stopSignals, secondsBetweenAttempts);
    }
    return 1;
}
