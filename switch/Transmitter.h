// Runs a device's command: the program directly, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace routerkeeper::powerswitch {

// Starts argv[0] (an absolute path) with the arguments as given, standard input from
// /dev/null, in a process group of its own, and waits for it at most timeoutSeconds; when
// over, the whole group is killed. Gives PS_SUCCESS or one of the PS_ERROR_* codes.
int runCommand(const std::vector<std::string>& argv, int timeoutSeconds);

// The text of a PS_SUCCESS or PS_ERROR_* code; static storage.
const char* errorText(int code);

// Starts a program that detaches itself at once and waits for that first process to exit.
// Gives true when it exited with status 0.
bool runDetachingProgram(const std::vector<std::string>& argv);

} // namespace routerkeeper::powerswitch
