// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "SwitchConfig.h"

#include "BoundedRead.h"
#include "TomlDocument.h"
#include "UserDirectories.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace routerkeeper::powerswitch {

std::string ConfigProblem::text() const {
    std::string out = source;
    if (line > 0) {
        out += ':' + std::to_string(line);
        if (column > 0)
            out += ':' + std::to_string(column);
    }
    return out + ": " + message;
}

namespace {

// parseDevice checks each key against this list before it reads one, so a new key must be added
// here as well or its device is refused.
constexpr std::array knownDeviceKeys{
    "id", "name", "model", "on", "off", "timeout", "failsafe_on_after"};

// Thrown only inside this file and always caught by parseSwitchConfig.
struct Rejection {
    toml::source_region where;
    std::string message;
};

// Throwing lets the helpers below give up the whole document from any depth. The node supplies the
// position shown to the user, so callers pass the one nearest to the mistake. As it never returns,
// code after a null check may use the pointer.
[[noreturn]] void reject(const toml::node& node, std::string message) {
    throw Rejection{node.source(), std::move(message)};
}

bool isKnownDeviceKey(std::string_view key) {
    for (const char* known : knownDeviceKeys)
        if (key == known)
            return true;
    return false;
}

// The range is checked on the wide number before it is narrowed, so an id of 2147483648 is refused
// rather than turned into a negative int. The callers' limits must themselves fit an int. A quoted
// "5" or a 5.0 is not an integer node and is refused too.
int integerIn(const toml::node& node, std::string_view key, long long low, long long high) {
    const auto* value = node.as_integer();
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about chains of operator+.
    std::string message = "'";
    message += key;
    if (value == nullptr) {
        message += "' must be an integer";
        reject(node, message);
    }
    const long long number = value->get();
    if (number < low || number > high) {
        message += "' must be from ";
        message += std::to_string(low);
        message += " to ";
        message += std::to_string(high);
        message += ", not ";
        message += std::to_string(number);
        reject(node, message);
    }
    return static_cast<int>(number);
}

// Names and arguments end up as C strings: an embedded zero byte would silently cut them.
std::string plainString(const toml::node& node, std::string_view what) {
    const auto* value = node.as_string();
    if (value == nullptr)
        reject(node, std::string(what) + " must be a string");
    const std::string& text = value->get();
    if (text.find('\0') != std::string::npos)
        reject(node, std::string(what) + " must not contain a zero character");
    return text;
}

// Turns ["/usr/bin/curl", "-s"] into a vector of two strings, the program first and each argument
// as one element.
std::vector<std::string> commandLine(const toml::node& node, std::string_view key) {
    const auto* array = node.as_array();
    if (array == nullptr)
        reject(node, "'" + std::string(key) +
                         "' must be an array of strings: the program and its arguments");
    // An empty command would be easy to mistake for "switches nothing"; leaving the key out is
    // the one way to say a device only records its commands.
    if (array->empty())
        reject(node, "'" + std::string(key) + "' is empty; leave it out to only record commands");
    // Gets one entry for each element, and the array is known not to be empty, so front() below
    // has something to look at.
    std::vector<std::string> argv;
    for (const toml::node& element : *array)
        argv.push_back(plainString(element, "every element of '" + std::string(key) + "'"));
    // The program is started without a search path, so it must not depend on the working
    // directory or on $PATH.
    if (argv.front().empty() || argv.front().front() != '/')
        reject(array->at(0), "the program in '" + std::string(key) +
                                 "' must be an absolute path, such as /usr/bin/curl");
    return argv;
}

// The devices read so far are passed in only to find a repeated id. Unknown keys are refused
// before anything else, so a misspelt optional key is reported and does not quietly leave its
// default in force.
SwitchDevice parseDevice(const toml::table& table, const std::vector<SwitchDevice>& earlier) {
    for (auto&& [key, node] : table)
        if (!isKnownDeviceKey(key.str()))
            reject(node, "unknown key '" + std::string(key.str()) + "' in [[device]]");

    // Optional keys that are missing leave the members as SwitchDevice initialises them.
    SwitchDevice device;
    const toml::node* id = table.get("id");
    if (id == nullptr)
        reject(table, "[[device]] has no 'id'");
    device.id = integerIn(*id, "id", 0, INT_MAX);
    // Reported at the later of the two devices, the one that repeats the id.
    if (findDevice(earlier, device.id) != nullptr)
        reject(*id, "duplicate id " + std::to_string(device.id));

    const toml::node* name = table.get("name");
    if (name == nullptr)
        reject(table, "[[device]] has no 'name'");
    device.name = plainString(*name, "'name'");

    if (const toml::node* model = table.get("model"))
        device.model = plainString(*model, "'model'");
    if (const toml::node* on = table.get("on"))
        device.onCommand = commandLine(*on, "on");
    if (const toml::node* off = table.get("off"))
        device.offCommand = commandLine(*off, "off");
    if (const toml::node* timeout = table.get("timeout"))
        device.timeoutSeconds = integerIn(*timeout, "timeout", 1, maxTimeoutSeconds);
    if (const toml::node* failsafe = table.get("failsafe_on_after"))
        device.failsafeOnAfterSeconds =
            integerIn(*failsafe, "failsafe_on_after", 1, maxFailsafeSeconds);
    return device;
}

std::vector<SwitchDevice> parseDocument(const toml::table& document) {
    for (auto&& [key, node] : document)
        if (key.str() != "device")
            reject(node, "unknown key '" + std::string(key.str()) +
                             "'; devices are written as [[device]] tables");

    std::vector<SwitchDevice> devices;
    const toml::node* list = document.get("device");
    // No [[device]] at all is a valid document: the list is empty and no problem is set.
    if (list == nullptr)
        return devices;
    const auto* array = list->as_array();
    if (array == nullptr)
        reject(*list, "'device' must be written as [[device]] tables");
    for (const toml::node& element : *array) {
        const auto* table = element.as_table();
        if (table == nullptr)
            reject(element, "every 'device' must be a table");
        // parseDevice has finished with its reference to the list before push_back changes it. The
        // devices keep the order of the file.
        devices.push_back(parseDevice(*table, devices));
    }
    return devices;
}

// A size has no place in the text, so line and column are 0 and ConfigProblem::text() leaves them
// out.
ConfigProblem tooLarge(std::string_view sourceName) {
    return ConfigProblem{std::string(sourceName), 0, 0,
                         "file is larger than " + std::to_string(maxConfigBytes) + " bytes"};
}

ConfigProblem problemAt(std::string_view sourceName, const toml::source_region& where,
                        std::string message) {
    return ConfigProblem{std::string(sourceName), static_cast<int>(where.begin.line),
                         static_cast<int>(where.begin.column), std::move(message)};
}

} // namespace

// The result holds devices or a problem, not both: a rejection leaves parseDocument before the
// assignment, so one bad device yields an empty list, not the ones before it. The size is tested
// here too because a text can be passed in without going through loadSwitchConfig.
ParsedConfig parseSwitchConfig(std::string_view text, std::string_view sourceName) {
    ParsedConfig result;
    if (text.size() > maxConfigBytes) {
        result.problem = tooLarge(sourceName);
        return result;
    }
    const tomlread::TomlReading document = tomlread::readTomlDocument(text, sourceName);
    if (document.problem) {
        result.problem = ConfigProblem{std::string(sourceName), document.problem->line,
                                       document.problem->column, document.problem->message};
        return result;
    }
    try {
        result.devices = parseDocument(document.table);
    } catch (const Rejection& rejection) {
        result.problem = problemAt(sourceName, rejection.where, rejection.message);
    }
    return result;
}

ParsedConfig loadSwitchConfig(const std::string& path) {
    ParsedConfig result;
    // Opened without waiting: a FIFO would otherwise hold up the caller's tdInit and the window
    // it creates. Whatever is not a regular file is refused before the first read.
    const base::BoundedReading reading = base::readRegularFile(path, maxConfigBytes);
    // A missing file is no problem but means the same as an empty one: no devices.
    if (reading.error == ENOENT)
        return result;
    if (reading.otherKind != 0) {
        result.problem = ConfigProblem{path, 0, 0,
                                       std::string("is not a regular file but ") +
                                           base::fileKindName(reading.otherKind)};
        return result;
    }
    if (reading.error != 0) {
        result.problem = ConfigProblem{path, 0, 0, std::strerror(reading.error)};
        return result;
    }
    // A text cut off at the limit could still parse and name fewer devices than the file does, so
    // it is never handed to the parser.
    if (reading.overLimit) {
        result.problem = tooLarge(path);
        return result;
    }
    return parseSwitchConfig(reading.text, path);
}

// The variable wins even when nothing exists at its path; loadSwitchConfig then finds no devices,
// and the other places are not tried. The user's file counts only if it exists, and the path in
// /etc is the last resort, returned without a look.
std::string switchConfigPath() {
    if (auto given = base::environmentValue("ROUTERKEEPER_SWITCHES"))
        return *given;
    if (auto configHome = base::userDirectory("XDG_CONFIG_HOME", ".config")) {
        std::string user = *configHome + "/routerkeeper/switches.toml";
        if (::access(user.c_str(), F_OK) == 0)
            return user;
    }
    return "/etc/routerkeeper/switches.toml";
}

// The pointer leads into the caller's vector and holds only until that vector changes or goes
// away. The first match is the only one in a parsed list, as parseDevice refuses repeated ids.
const SwitchDevice* findDevice(const std::vector<SwitchDevice>& devices, int id) {
    for (const SwitchDevice& device : devices)
        if (device.id == id)
            return &device;
    return nullptr;
}

} // namespace routerkeeper::powerswitch
