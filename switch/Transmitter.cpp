#include "Transmitter.h"

#include "powerswitch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace routerkeeper::powerswitch {

namespace {

// The descriptor on which a detaching program finds its input.
constexpr int inputDescriptor = 3;

long long monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMilliseconds(long milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    ::nanosleep(&pause, nullptr);
}

// A host that ignores SIGCHLD (or sets SA_NOCLDWAIT) has its children reaped by the kernel, and
// their exit status is lost: every command would look failed. While a command of the library
// runs, SIGCHLD has its default disposition; the host's comes back when the last one ends.
class ChildStatusGuard {
public:
    ChildStatusGuard() {
        std::lock_guard guard(mutex());
        if (users()++ > 0)
            return;
        struct sigaction current {};
        ::sigaction(SIGCHLD, nullptr, &current);
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0;
        if ((!handled && current.sa_handler == SIG_IGN) || (current.sa_flags & SA_NOCLDWAIT) != 0) {
            saved() = current;
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            sigemptyset(&standard.sa_mask);
            replaced() = ::sigaction(SIGCHLD, &standard, nullptr) == 0;
        }
    }
    ~ChildStatusGuard() {
        std::lock_guard guard(mutex());
        if (--users() == 0 && replaced()) {
            ::sigaction(SIGCHLD, &saved(), nullptr);
            replaced() = false;
        }
    }
    ChildStatusGuard(const ChildStatusGuard&) = delete;
    ChildStatusGuard& operator=(const ChildStatusGuard&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static int& users() {
        static int count = 0;
        return count;
    }
    static bool& replaced() {
        static bool flag = false;
        return flag;
    }
    static struct sigaction& saved() {
        static struct sigaction action {};
        return action;
    }
};

// Which of the caller's standard outputs the child writes to; the rest go to /dev/null.
enum class ChildOutput { StandardErrorOnly, None };

// Owns the spawn attributes: a clean signal state for the child (the caller may block or
// ignore signals, which the child would otherwise inherit) and stdin from /dev/null.
class SpawnSetup {
public:
    SpawnSetup(short extraFlags, ChildOutput output, int input = -1) {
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
        int firstClosed = STDERR_FILENO + 1;
        if (input >= 0) {
            ::posix_spawn_file_actions_adddup2(&actions_, input, inputDescriptor);
            firstClosed = inputDescriptor + 1;
        }
        // Descriptors the caller left inheritable (a socket, a pipe to its parent) are none of
        // the command's business, and a fail-safe holding them would keep them open for long.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, firstClosed);
#else
        (void)firstClosed;
#endif
        ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (output == ChildOutput::None)
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child's pid, or -1 with error set when it could not be started.
    pid_t spawn(const std::vector<std::string>& argv, int& error) {
        error = ENOENT;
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
        error = ::posix_spawn(&pid, pointers[0], &actions_, &attributes_, pointers.data(), environ);
        return error == 0 ? pid : -1;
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

// The command and whatever it started in its group end here, and the command is reaped when
// it still can be (it may have been reaped by someone else already).
void killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    waitBlocking(pid, status);
}

} // namespace

std::string CommandOutcome::describe() const {
    if (signal != 0)
        return "ended by signal " + std::to_string(signal) +
               (detail.empty() ? std::string() : " (" + detail + ")");
    if (exitStatus >= 0)
        return "exit status " + std::to_string(exitStatus);
    return detail.empty() ? std::string("no exit status") : detail;
}

CommandOutcome runCommand(const std::vector<std::string>& argv, int timeoutSeconds,
                          WaitFunction wait) {
    if (wait == nullptr)
        wait = &::waitpid;
    CommandOutcome outcome;
    ChildStatusGuard childStatus;
    // A device's command is any program the switch file names: what it prints would reach the
    // host's terminal or journal unescaped, under the host's name, so none of it is kept. How it
    // ended goes to the system log.
    SpawnSetup setup(POSIX_SPAWN_SETPGROUP, ChildOutput::None);
    int spawnError = 0;
    const pid_t pid = setup.spawn(argv, spawnError);
    if (pid < 0) {
        outcome.code = PS_ERROR_SPAWN_FAILED;
        outcome.detail = std::string("not started: ") + std::strerror(spawnError);
        return outcome;
    }

    const long long deadline = monotonicMilliseconds() + 1000LL * timeoutSeconds;
    int status = 0;
    for (long pause = 1;; pause = pause < 20 ? pause * 2 : 20) {
        const pid_t done = wait(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            const int waitError = errno;
            killAndReap(pid);
            outcome.code = PS_ERROR_COMMAND_FAILED;
            outcome.detail =
                std::string("its exit status could not be read: ") + std::strerror(waitError);
            return outcome;
        }
        if (monotonicMilliseconds() >= deadline) {
            // The command may have started helpers of its own; they share its group.
            killAndReap(pid);
            outcome.code = PS_ERROR_TIMEOUT;
            outcome.signal = SIGKILL;
            outcome.detail = "stopped after " + std::to_string(timeoutSeconds) + " s";
            return outcome;
        }
        sleepMilliseconds(pause);
    }
    if (WIFSIGNALED(status)) {
        outcome.code = PS_ERROR_COMMAND_SIGNALED;
        outcome.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
        outcome.code = outcome.exitStatus == 0 ? PS_SUCCESS : PS_ERROR_COMMAND_FAILED;
    } else {
        outcome.code = PS_ERROR_COMMAND_FAILED;
    }
    return outcome;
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
    case PS_ERROR_BUSY:
        return "another command to the device did not finish in time; nothing was sent";
    case PS_ERROR_GUARD_NOT_SAVED:
        return "the device's state could not be saved before the command, so the device was "
               "not switched off";
    default:
        return "unknown error";
    }
}

bool runDetachingProgram(const std::vector<std::string>& argv, const std::string& input,
                         std::string* why) {
    const auto fail = [&](std::string text) {
        if (why != nullptr)
            *why = std::move(text);
        return false;
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    // Kept above the descriptor it is handed on as, so the copy never lands on itself.
    const int readEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, inputDescriptor + 1);
    ::close(fds[0]);
    const int writeEnd = fds[1];
    // The whole input goes into the pipe before the program starts, so nothing here can block
    // on a program that does not read, nor be hit by SIGPIPE from one that died.
    ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    if (static_cast<long>(input.size()) > ::fcntl(writeEnd, F_GETPIPE_SZ))
        ::fcntl(writeEnd, F_SETPIPE_SZ, static_cast<int>(input.size()));
    const ssize_t wrote = readEnd < 0 ? -1 : ::write(writeEnd, input.data(), input.size());
    const int writeError = errno;
    ::close(writeEnd);
    if (wrote != static_cast<ssize_t>(input.size())) {
        if (readEnd >= 0)
            ::close(readEnd);
        return fail(std::string("its input does not fit in a pipe: ") +
                    std::strerror(wrote < 0 ? writeError : EMSGSIZE));
    }

    ChildStatusGuard childStatus;
    SpawnSetup setup(0, ChildOutput::StandardErrorOnly, readEnd);
    int spawnError = 0;
    const pid_t pid = setup.spawn(argv, spawnError);
    ::close(readEnd);
    if (pid < 0)
        return fail(argv.empty() ? std::string("no program")
                                 : argv[0] + " not started: " + std::strerror(spawnError));
    int status = 0;
    if (waitBlocking(pid, status) != pid) {
        const int waitError = errno;
        killAndReap(pid);
        return fail(std::string("its exit status could not be read: ") + std::strerror(waitError));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    return fail(argv[0] + (WIFEXITED(status)
                               ? " exited with status " + std::to_string(WEXITSTATUS(status))
                               : " was ended by signal " + std::to_string(WTERMSIG(status))));
}

} // namespace routerkeeper::powerswitch
