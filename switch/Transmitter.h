// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Runs a device's command: the program directly, never through a shell.
#pragma once

#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

namespace routerkeeper::powerswitch {

struct CommandOutcome {
    int code = 0;        // PS_SUCCESS or one of the PS_ERROR_* codes
    int exitStatus = -1; // the command's exit status when it exited by itself
    int signal = 0;      // the signal that ended it, when one did
    std::string detail;  // what else is known, for the system log: why it could not start,
                         // why its status is unknown

    // "exit status 3", "ended by signal 9", or the detail: how the command ended.
    std::string describe() const;
};

// The system's waitid; tests put one in its place that fails on demand.
using WaitFunction = int (*)(idtype_t, id_t, siginfo_t*, int);

// Starts argv[0] (an absolute path) with the arguments as given, standard input, output and
// error on /dev/null, in a process group of its own, and waits for it at most timeoutSeconds; when
// over, the whole group is killed. Whatever happens, the command's group is not left running
// when this returns: what the command left in the background ends with it. The command is the
// child of a small intermediate process, which reads its status whatever the host does with
// SIGCHLD.
CommandOutcome runCommand(const std::vector<std::string>& argv, int timeoutSeconds,
                          WaitFunction wait = nullptr);

// The text of a PS_SUCCESS or PS_ERROR_* code; static storage.
const char* errorText(int code);

// Starts a program that detaches itself at once and waits for that first process to exit,
// giving it `input` to read on descriptor 3 (a pipe, so nothing of it shows in the process
// list). Gives true when it exited with status 0; why says otherwise what went wrong.
bool runDetachingProgram(const std::vector<std::string>& argv, const std::string& input,
                         std::string* why);

} // namespace routerkeeper::powerswitch
