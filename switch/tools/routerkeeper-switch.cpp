// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// routerkeeper-switch: lists the configured switches and switches one by hand, through the
// same library the program uses, so a user can check a configuration before relying on it.

#include "EscapedText.h"
#include "powerswitch.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The switch file's path comes from the environment, names and models from the file, a wanted
// device from the command line: all of them are printed escaped, so none reaches the terminal
// as a control character.
using routerkeeper::text::EscapedText;

void printUsage(std::FILE* to) {
    std::fprintf(to, "usage: routerkeeper-switch list\n"
                     "       routerkeeper-switch on DEVICE\n"
                     "       routerkeeper-switch off DEVICE\n"
                     "DEVICE is a device's id or its name. The devices are read from\n"
                     "$ROUTERKEEPER_SWITCHES, else ~/.config/routerkeeper/switches.toml,\n"
                     "else /etc/routerkeeper/switches.toml.\n");
}

const char* lastCommandWord(int command) {
    switch (command) {
    case PS_METHOD_TURNON:
        return "on";
    case PS_METHOD_TURNOFF:
        return "off";
    default:
        return "-";
    }
}

int list() {
    const int count = tdGetNumberOfDevices();
    // The file's problem is printed already; the status tells scripts.
    if (psConfigurationProblem() != nullptr)
        return 1;
    if (count <= 0) {
        std::fprintf(stderr, "routerkeeper-switch: no devices configured in %s\n",
                     EscapedText(psConfigurationPath()).c_str());
        return 0;
    }
    std::printf("%-10s %-20s %-20s %s\n", "ID", "NAME", "MODEL", "LAST");
    for (int index = 0; index < count; ++index) {
        const int id = tdGetDeviceId(index);
        const std::string name = EscapedText(tdGetName(id));
        const std::string model = EscapedText(tdGetModel(id));
        std::printf("%-10d %-20s %-20s %s\n", id, name.c_str(), model.c_str(),
                    lastCommandWord(tdLastSentCommand(id, PS_METHOD_TURNON | PS_METHOD_TURNOFF)));
    }
    return 0;
}

// An id when the text is one of the configured ids, else the first device of that name.
bool findDevice(std::string_view wanted, int& id) {
    const int count = tdGetNumberOfDevices();
    for (int index = 0; index < count; ++index) {
        const int candidate = tdGetDeviceId(index);
        if (std::to_string(candidate) == wanted) {
            id = candidate;
            return true;
        }
    }
    for (int index = 0; index < count; ++index) {
        const int candidate = tdGetDeviceId(index);
        if (wanted == tdGetName(candidate)) {
            id = candidate;
            return true;
        }
    }
    return false;
}

int switchDevice(std::string_view command, std::string_view wanted) {
    int id = 0;
    if (!findDevice(wanted, id)) {
        std::fprintf(stderr, "routerkeeper-switch: no device '%s' in %s\n",
                     EscapedText(wanted).c_str(), EscapedText(psConfigurationPath()).c_str());
        return 2;
    }
    const int result = command == "on" ? tdTurnOn(id) : tdTurnOff(id);
    if (result != PS_SUCCESS) {
        std::fprintf(stderr, "routerkeeper-switch: %.*s %d: %s\n", static_cast<int>(command.size()),
                     command.data(), id, psErrorText(result));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        printUsage(stdout);
        return 0;
    }
    tdInit();
    // The library tells its caller, not the terminal, why the file could not be used.
    if (const char* problem = psConfigurationProblem(); problem != nullptr)
        std::fprintf(stderr, "routerkeeper-switch: %s\n", problem);
    int status = 2;
    if (argc == 2 && std::string_view(argv[1]) == "list")
        status = list();
    else if (argc == 3 && (std::string_view(argv[1]) == "on" || std::string_view(argv[1]) == "off"))
        status = switchDevice(argv[1], argv[2]);
    else
        printUsage(stderr);
    tdClose();
    return status;
}
