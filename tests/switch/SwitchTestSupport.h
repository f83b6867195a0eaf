// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Temporary directories, files, environment and child processes for the switch tests.
#pragma once

#include "ScratchSpace.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace switchtest {

using testsupport::TempDir;

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool fileExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

using testsupport::ScopedEnv;

// Points the library at a private configuration, state and home for one test.
struct IsolatedSwitchEnvironment {
    TempDir dir;
    ScopedEnv config{"ROUTERKEEPER_SWITCHES", dir.file("switches.toml")};
    ScopedEnv state{"XDG_STATE_HOME", dir.file("state")};
    ScopedEnv configHome{"XDG_CONFIG_HOME", dir.file("config")};
    ScopedEnv home{"HOME", dir.file("home")};

    std::string configPath() const { return dir.file("switches.toml"); }
    std::string statePath(int id) const {
        return dir.file("state") + "/routerkeeper/device-" + std::to_string(id) + ".state";
    }
    void writeConfig(const std::string& text) const { writeFile(configPath(), text); }
};

struct ProgramResult {
    int exitStatus = -1; // -1: did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Waits for a child at most `limit`; a child still running then is killed and reaped.
// Gives its exit status, or -1 when it did not exit by itself in time.
inline int waitWithin(pid_t pid, std::chrono::milliseconds limit, bool* timedOut = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (timedOut != nullptr)
                *timedOut = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs `body` in a child process and gives its result (0 … 255), or -1 when it did not end
// within the limit: a call that would block for ever fails the test instead of hanging it.
template <typename Body> int runInChildWithin(std::chrono::milliseconds limit, Body body) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        ::_exit(body());
    return waitWithin(pid, limit);
}

inline ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& scratch,
                                std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const std::string outPath = scratch + "/program.out";
    const std::string errPath = scratch + "/program.err";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    ProgramResult result;
    if (::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0)
        result.exitStatus = waitWithin(pid, limit, &result.timedOut);
    ::posix_spawn_file_actions_destroy(&actions);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Makes this process adopt the orphans of its descendants (the detached fail-safe helpers), so
// a test can wait for them and clean them up.
inline void becomeSubreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Child processes of this one, read from /proc.
inline std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == self)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

// Reaps children until none is left or the time is up; gives how many were reaped.
inline int reapChildrenWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int reaped = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ++reaped;
            continue;
        }
        if (pid < 0 && errno == ECHILD)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reaped;
}

// Ends and reaps whatever children are left, so that no test leaves a helper behind.
inline void killRemainingChildren() {
    for (pid_t child : childProcesses())
        ::kill(child, SIGKILL);
    reapChildrenWithin(std::chrono::seconds(5));
}

} // namespace switchtest
