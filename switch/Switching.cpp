// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "Switching.h"

#include "EscapedText.h"

#include "HelperProgram.h"
#include "Transmitter.h"
#include "powerswitch.h"

#include <charconv>
#include <climits>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace routerkeeper::powerswitch {

namespace {

constexpr std::string_view jobMagic = "routerkeeper-failsafe-job/1";
constexpr auto lockMargin = std::chrono::seconds(5);

const char* methodWord(int method) {
    return method == PS_METHOD_TURNON ? "on" : "off";
}

// A token no other fail-safe of the device holds: random, never 0 (which means "no duty").
long long newToken() {
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<unsigned long long>(now.tv_nsec) ^
               (static_cast<unsigned long long>(now.tv_sec) << 20) ^
               (static_cast<unsigned long long>(::getpid()) << 40);
    }
    const long long token = static_cast<long long>(bits & 0x3fffffffffffffffULL);
    return token == 0 ? 1 : token;
}

bool startFailsafe(const SwitchDevice& device, long long token, const StateStore& store,
                   std::string* why) {
    const std::optional<std::string> helper = failsafeHelperPath();
    if (!helper) {
        *why = "no routerkeeper-failsafe program was found";
        return false;
    }
    // The job travels through a pipe: the on command may carry a password, and a command line
    // would show it to every user for as long as the fail-safe waits.
    return runDetachingProgram({*helper, "--job-fd", "3"},
                               encodeFailsafeJob(FailsafeJob{device, token, store.directory()}),
                               why);
}

CommandOutcome transmit(const SwitchDevice& device, int method) {
    const auto& argv = method == PS_METHOD_TURNON ? device.onCommand : device.offCommand;
    if (argv.empty())
        return CommandOutcome{PS_SUCCESS, -1, 0, {}}; // a device without a command only records it
    return runCommand(argv, device.timeoutSeconds);
}

void reportRefusal(const Report& report, const SwitchDevice& device, int method, int code,
                   const std::string& why) {
    if (report)
        report("device " + std::to_string(device.id) + " " + quotedName(device.name) + ": " +
               methodWord(method) + " refused, command not run: " + errorText(code) +
               (why.empty() ? std::string() : " (" + why + ")"));
}

void reportFailure(const Report& report, const SwitchDevice& device, int method,
                   const CommandOutcome& outcome) {
    if (report)
        report("device " + std::to_string(device.id) + " " + quotedName(device.name) + ": " +
               methodWord(method) + " failed, " + outcome.describe() + ": " +
               errorText(outcome.code));
}

int send(const SwitchDevice& device, int method, const StateStore& store, bool withFailsafe,
         const Report& report) {
    std::string why;
    DeviceState state = store.read(device.id, &why).value_or(DeviceState{});
    const bool failsafeOff =
        withFailsafe && method == PS_METHOD_TURNOFF && device.failsafeOnAfterSeconds > 0;
    // The fail-safe starts before the guard names it: once the state says a fail-safe owes the
    // device its on, that fail-safe is waiting. When this off is refused anywhere before its
    // command, the state still names the earlier fail-safe, which therefore switches on.
    const long long token = failsafeOff ? newToken() : 0;
    if (failsafeOff && !startFailsafe(device, token, store, &why)) {
        reportRefusal(report, device, method, PS_ERROR_FAILSAFE, why);
        return PS_ERROR_FAILSAFE;
    }

    state.serial += 1;
    state.lastAttempt = method;
    state.lastAttemptOk = false;
    if (failsafeOff)
        state.failsafe = token;
    if (!store.write(device.id, state, &why) && method == PS_METHOD_TURNOFF &&
        !store.forgetWhenFull(device.id)) {
        // Without the guard a crash during the command would leave no trace of the off; the
        // fail-safe just started finds its token missing and ends without switching. A full
        // folder still lets the old state go, and with no state every waiting fail-safe switches
        // on: the off may go out, or a full disk would keep a dead router dark.
        reportRefusal(report, device, method, PS_ERROR_GUARD_NOT_SAVED, why);
        return PS_ERROR_GUARD_NOT_SAVED;
    }

    const CommandOutcome outcome = transmit(device, method);
    if (outcome.code != PS_SUCCESS) {
        reportFailure(report, device, method, outcome);
        return outcome.code;
    }
    state.lastSent = method;
    state.lastAttemptOk = true;
    if (method == PS_METHOD_TURNON)
        state.failsafe = 0; // the device is on: no fail-safe owes it anything any more
    if (!store.write(device.id, state, &why)) {
        if (report)
            report("device " + std::to_string(device.id) + " " + quotedName(device.name) + ": " +
                   methodWord(method) + " sent, " + outcome.describe() + ", but " +
                   errorText(PS_ERROR_STATE_NOT_SAVED) + " (" + why + ")");
        return PS_ERROR_STATE_NOT_SAVED;
    }
    return PS_SUCCESS;
}

bool parseField(std::string_view text, long long low, long long high, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

} // namespace

std::chrono::milliseconds lockPatience(const SwitchDevice& device) {
    return std::chrono::seconds(device.timeoutSeconds) + lockMargin;
}

int sendCommand(const SwitchDevice& device, int method, const StateStore& store,
                const Report& report) {
    DeviceLock lock(store, device.id, lockPatience(device));
    if (lock.timedOut()) {
        reportRefusal(report, device, method, PS_ERROR_BUSY, lock.problem());
        return PS_ERROR_BUSY;
    }
    // Without its lock the state cannot be trusted to guard an off; an on goes out all the
    // same, since bringing the power back is what matters.
    if (!lock.held() && method == PS_METHOD_TURNOFF) {
        reportRefusal(report, device, method, PS_ERROR_GUARD_NOT_SAVED, lock.problem());
        return PS_ERROR_GUARD_NOT_SAVED;
    }
    return send(device, method, store, true, report);
}

int sendCommandLocked(const SwitchDevice& device, int method, const StateStore& store,
                      const Report& report) {
    return send(device, method, store, false, report);
}

std::optional<std::string> failsafeHelperPath() {
    // The build gives the places (routerkeeper_helper_places() in CMake); the anchor is the
    // library, wherever its host program lies.
    return base::findHelperProgram(
        {.variable = "ROUTERKEEPER_FAILSAFE",
         .buildTree = ROUTERKEEPER_HELPER_BUILD_TREE,
         .builtHelper = ROUTERKEEPER_HELPER_BUILT,
         .fromAnchorFolder = ROUTERKEEPER_HELPER_FROM_ANCHOR,
         .installedHelper = ROUTERKEEPER_HELPER_INSTALLED},
        base::fileHolding(reinterpret_cast<const void*>(&failsafeHelperPath)));
}

// Fields, each ended by a zero byte (no text of a valid configuration holds one): the magic,
// id, name, token, delay, time limit, state folder, then the on command's words.
std::string encodeFailsafeJob(const FailsafeJob& job) {
    std::string text;
    const auto field = [&text](std::string_view value) {
        text.append(value);
        text.push_back('\0');
    };
    field(jobMagic);
    field(std::to_string(job.device.id));
    field(job.device.name);
    field(std::to_string(job.token));
    field(std::to_string(job.device.failsafeOnAfterSeconds));
    field(std::to_string(job.device.timeoutSeconds));
    field(job.stateDirectory);
    for (const std::string& word : job.device.onCommand)
        field(word);
    return text;
}

std::optional<FailsafeJob> decodeFailsafeJob(std::string_view text, std::string* why) {
    const auto fail = [why](const char* problem) -> std::optional<FailsafeJob> {
        if (why != nullptr)
            *why = problem;
        return std::nullopt;
    };
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos)
            return fail("the job's last field is not ended");
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (fields.size() < 7 || fields[0] != jobMagic)
        return fail("not a fail-safe job");
    FailsafeJob job;
    long long id = 0;
    long long delay = 0;
    long long timeout = 0;
    if (!parseField(fields[1], 0, INT_MAX, id) || !parseField(fields[3], 1, LLONG_MAX, job.token) ||
        !parseField(fields[4], 1, maxFailsafeSeconds, delay) ||
        !parseField(fields[5], 1, maxTimeoutSeconds, timeout))
        return fail("a number of the job is missing or out of range");
    job.device.id = static_cast<int>(id);
    job.device.name = std::string(fields[2]);
    job.device.failsafeOnAfterSeconds = static_cast<int>(delay);
    job.device.timeoutSeconds = static_cast<int>(timeout);
    job.stateDirectory = std::string(fields[6]);
    if (job.stateDirectory.empty() || job.stateDirectory.front() != '/')
        return fail("the job's state folder is not an absolute path");
    for (std::size_t i = 7; i < fields.size(); ++i)
        job.device.onCommand.emplace_back(fields[i]);
    if (!job.device.onCommand.empty() &&
        (job.device.onCommand.front().empty() || job.device.onCommand.front().front() != '/'))
        return fail("the job's on command is not an absolute path");
    return job;
}

bool failsafeMustSwitchOn(const std::optional<DeviceState>& now, long long token) {
    return !now || now->failsafe == token;
}

std::string quotedName(const std::string& name) {
    // Quotes and backslashes of the name itself become \x22 and \x5c, so every backslash left
    // starts an escape and the quoted form reads back one way only.
    std::string unquoted;
    unquoted.reserve(name.size());
    for (const char c : name) {
        if (c == '"')
            unquoted += "\\x22";
        else if (c == '\\')
            unquoted += "\\x5c";
        else
            unquoted += c;
    }
    return "\"" + text::EscapedText(unquoted) + "\"";
}

} // namespace routerkeeper::powerswitch
