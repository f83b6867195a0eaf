#include "Transmitter.h"

#include "powerswitch.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace routerkeeper::powerswitch {

namespace {

long long monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMilliseconds(long milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    ::nanosleep(&pause, nullptr);
}

// Owns the spawn attributes: a clean signal state for the child (the caller may block or
// ignore signals, which the child would otherwise inherit) and stdin from /dev/null.
class SpawnSetup {
public:
    SpawnSetup(short extraFlags, bool quietStdout) {
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_init(&actions_);
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(
            &attributes_,
            static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
        ::posix_spawnattr_setpgroup(&attributes_, 0);
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Descriptors the caller left inheritable (a socket, a pipe to its parent) are none of
        // the command's business, and a fail-safe holding them would keep them open for long.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
        if (quietStdout)
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child's pid, or -1 when it could not be started.
    pid_t spawn(const std::vector<std::string>& argv) {
        if (argv.empty())
            return -1;
        std::vector<char*> pointers;
        pointers.reserve(argv.size() + 1);
        for (const std::string& argument : argv)
            pointers.push_back(const_cast<char*>(argument.c_str()));
        pointers.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn, not posix_spawnp: no search path, so nothing but the configured
        // program can run.
        if (::posix_spawn(&pid, pointers[0], &actions_, &attributes_, pointers.data(), environ) !=
            0)
            return -1;
        return pid;
    }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
};

int waitBlocking(pid_t pid, int& status) {
    int result = 0;
    do
        result = ::waitpid(pid, &status, 0);
    while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

int runCommand(const std::vector<std::string>& argv, int timeoutSeconds) {
    SpawnSetup setup(POSIX_SPAWN_SETPGROUP, false);
    const pid_t pid = setup.spawn(argv);
    if (pid < 0)
        return PS_ERROR_SPAWN_FAILED;

    const long long deadline = monotonicMilliseconds() + 1000LL * timeoutSeconds;
    int status = 0;
    for (long pause = 1;; pause = pause < 20 ? pause * 2 : 20) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return PS_ERROR_COMMAND_FAILED; // the caller reaps children itself (SIGCHLD ignored)
        if (monotonicMilliseconds() >= deadline) {
            // The command may have started helpers of its own; they share its group.
            ::kill(-pid, SIGKILL);
            waitBlocking(pid, status);
            return PS_ERROR_TIMEOUT;
        }
        sleepMilliseconds(pause);
    }
    if (WIFSIGNALED(status))
        return PS_ERROR_COMMAND_SIGNALED;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return PS_ERROR_COMMAND_FAILED;
    return PS_SUCCESS;
}

const char* errorText(int code) {
    switch (code) {
    case PS_SUCCESS:
        return "success";
    case PS_ERROR_UNKNOWN_DEVICE:
        return "no device with this id is configured";
    case PS_ERROR_SPAWN_FAILED:
        return "the device's command could not be started";
    case PS_ERROR_COMMAND_FAILED:
        return "the device's command failed (non-zero exit status)";
    case PS_ERROR_TIMEOUT:
        return "the device's command took longer than its time limit and was stopped";
    case PS_ERROR_COMMAND_SIGNALED:
        return "the device's command was ended by a signal";
    case PS_ERROR_STATE_NOT_SAVED:
        return "the command was sent, but the last command could not be saved";
    case PS_ERROR_FAILSAFE:
        return "the fail-safe could not be started, so the device was not switched off";
    default:
        return "unknown error";
    }
}

bool runDetachingProgram(const std::vector<std::string>& argv) {
    SpawnSetup setup(0, true);
    const pid_t pid = setup.spawn(argv);
    if (pid < 0)
        return false;
    int status = 0;
    if (waitBlocking(pid, status) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace routerkeeper::powerswitch
