// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "ScriptedSwitch.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace routerkeeper::scripted {
namespace {

// One planned failure for one function name. `seen` counts the calls made since throwOn stored it,
// and the call throws when `seen` equals `nthCall`, so with 2 the first call passes, the second
// throws and the third passes again.
struct Failure {
    std::string message;
    int nthCall = 1;
    int seen = 0;
};

// Everything the C functions answer from. The member defaults are also the state after reset(),
// which assigns a fresh Script, so a new field needs a default that means "not scripted".
struct Script {
    std::vector<ScriptedDevice> devices;
    // Optional rather than a marker number, because 0 and negative counts are values a test may
    // ask for.
    std::optional<int> rawCount;
    std::optional<std::vector<int>> rawIds;
    bool nullTexts = false;
    int turnResult = 0;
    std::map<std::string, Failure> failures;
    std::vector<SwitchCall> journal;
    // Texts handed out, one per device and kind, so they stay valid as the real library's do.
    std::map<int, std::string> names;
    std::map<int, std::string> models;
};

// Guards the one Script. The setters and the td functions lock it, while script(), enter() and
// device() expect the caller to hold it. It is not recursive, so code holding it must not call
// anything that locks it again.
std::mutex scriptMutex;

// A local static is built on first use, so the script exists whenever the first setter or td call
// comes.
Script& script() {
    static Script instance;
    return instance;
}

// Journals the call, then throws when the script says this call fails.
void enter(const std::string& function, std::vector<int> arguments) {
    Script& s = script();
    // Journaled before the failure is looked up, so a call that throws still appears in the
    // journal.
    s.journal.push_back(SwitchCall{function, std::move(arguments)});
    const auto failure = s.failures.find(function);
    if (failure == s.failures.end())
        return;
    // A reference into the map, so the raised count is kept for the next call.
    Failure& f = failure->second;
    ++f.seen;
    if (f.nthCall == 0 || f.seen == f.nthCall)
        throw std::runtime_error(f.message);
}

// Gives the first device with this id, or null when there is none. The pointer leads into the
// device list, so it holds only until the list is replaced and is used under the lock.
const ScriptedDevice* device(int id) {
    for (const ScriptedDevice& d : script().devices)
        if (d.id == id)
            return &d;
    return nullptr;
}

} // namespace

// Writes a call as source text, such as "tdLastSentCommand(0, 3)" or "tdInit()", which is what
// GoogleTest prints when two journals differ.
std::ostream& operator<<(std::ostream& out, const SwitchCall& call) {
    out << call.function << '(';
    for (std::size_t i = 0; i < call.arguments.size(); ++i)
        out << (i > 0 ? ", " : "") << call.arguments[i];
    return out << ')';
}

// Also destroys the stored names and models, so text pointers handed out earlier must not be used
// after it.
void ScriptedSwitch::reset() {
    std::lock_guard guard(scriptMutex);
    script() = Script{};
}

void ScriptedSwitch::setDevices(std::vector<ScriptedDevice> devices) {
    std::lock_guard guard(scriptMutex);
    script().devices = std::move(devices);
}

void ScriptedSwitch::setRawCount(int count) {
    std::lock_guard guard(scriptMutex);
    script().rawCount = count;
}

void ScriptedSwitch::setRawIds(std::vector<int> ids) {
    std::lock_guard guard(scriptMutex);
    script().rawIds = std::move(ids);
}

void ScriptedSwitch::setNullTexts(bool nullTexts) {
    std::lock_guard guard(scriptMutex);
    script().nullTexts = nullTexts;
}

void ScriptedSwitch::setTurnResult(int result) {
    std::lock_guard guard(scriptMutex);
    script().turnResult = result;
}

// Replaces an earlier failure for the same function and starts its count at 0. The name is matched
// as plain text, so a misspelt one simply never fires.
void ScriptedSwitch::throwOn(const std::string& function, const std::string& message, int nthCall) {
    std::lock_guard guard(scriptMutex);
    script().failures[function] = Failure{message, nthCall, 0};
}

// Returns a copy made under the lock, so later calls do not change what the test holds.
std::vector<SwitchCall> ScriptedSwitch::journal() {
    std::lock_guard guard(scriptMutex);
    return script().journal;
}

// Takes no lock itself, because journal() does and the mutex cannot be locked twice by one thread.
std::vector<std::string> ScriptedSwitch::functionsCalled() {
    std::vector<std::string> names;
    for (const SwitchCall& call : journal())
        names.push_back(call.function);
    return names;
}

} // namespace routerkeeper::scripted

using namespace routerkeeper::scripted;

extern "C" {

void tdInit(void) {
    std::lock_guard guard(scriptMutex);
    enter("tdInit", {});
}

void tdClose(void) {
    std::lock_guard guard(scriptMutex);
    enter("tdClose", {});
}

int tdGetNumberOfDevices(void) {
    std::lock_guard guard(scriptMutex);
    enter("tdGetNumberOfDevices", {});
    // The override stands alone: it need not agree with the number of devices or of raw ids.
    if (script().rawCount)
        return *script().rawCount;
    return static_cast<int>(script().devices.size());
}

int tdGetDeviceId(int deviceIndex) {
    std::lock_guard guard(scriptMutex);
    enter("tdGetDeviceId", {deviceIndex});
    if (script().rawIds) {
        const std::vector<int>& ids = *script().rawIds;
        // The test for a negative index comes before the cast, which would turn -1 into a huge
        // unsigned value.
        if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= ids.size())
            return -1;
        return ids[static_cast<std::size_t>(deviceIndex)];
    }
    const auto& devices = script().devices;
    if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= devices.size())
        return -1;
    return devices[static_cast<std::size_t>(deviceIndex)].id;
}

const char* tdGetName(int deviceId) {
    std::lock_guard guard(scriptMutex);
    enter("tdGetName", {deviceId});
    if (script().nullTexts)
        return nullptr;
    const ScriptedDevice* d = device(deviceId);
    // Creates the slot even for an unknown id. Adding entries to a std::map does not move existing
    // ones, so pointers for other ids stay valid, while a new call for the same id rewrites its
    // text.
    std::string& text = script().names[deviceId];
    // An unknown id gives an empty text; null comes only from setNullTexts.
    text = d != nullptr ? d->name : "";
    return text.c_str();
}

const char* tdGetModel(int deviceId) {
    std::lock_guard guard(scriptMutex);
    enter("tdGetModel", {deviceId});
    if (script().nullTexts)
        return nullptr;
    const ScriptedDevice* d = device(deviceId);
    std::string& text = script().models[deviceId];
    text = d != nullptr ? d->model : "";
    return text.c_str();
}

// The mask goes into the journal but does not affect the result.
int tdLastSentCommand(int deviceId, int methodsSupported) {
    std::lock_guard guard(scriptMutex);
    enter("tdLastSentCommand", {deviceId, methodsSupported});
    const ScriptedDevice* d = device(deviceId);
    return d != nullptr ? d->lastCommand : 0;
}

// Gives the scripted result for unknown ids too, and leaves the device's lastCommand as it was.
int tdTurnOn(int deviceId) {
    std::lock_guard guard(scriptMutex);
    enter("tdTurnOn", {deviceId});
    return script().turnResult;
}

int tdTurnOff(int deviceId) {
    std::lock_guard guard(scriptMutex);
    enter("tdTurnOff", {deviceId});
    return script().turnResult;
}

// Like psConfigurationPath, this reads no script state: it takes no lock, is not journaled and
// cannot be made to throw by throwOn.
const char* psErrorText(int code) {
    return code == 0 ? "success" : "scripted error";
}

const char* psConfigurationPath(void) {
    return "(scripted)";
}

} // extern "C"
