// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "Transmitter.h"

#include "MonotonicClock.h"
#include "powerswitch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace routerkeeper::powerswitch {

namespace {

// The descriptor on which a detaching program finds its input.
constexpr int inputDescriptor = 3;

// How a child is started and waited for, prepared before fork(): the processes after it may
// only make async-signal-safe calls (the host may run threads), so nothing there allocates.
struct LaunchPlan {
    std::vector<char*> argv;  // null-terminated
    int input = -1;           // handed on as descriptor 3, or -1 for none
    bool quietStdout = false; // standard output to /dev/null
    bool quietStderr = false; // standard error to /dev/null
    bool ownGroup = false;    // a process group of its own, ended with the command
    long long timeoutMs = -1; // -1: as long as it takes
    WaitFunction wait = &::waitid;
    int report = -1; // write end of the report pipe
};

// What the intermediate process and the command tell the caller, one record per write (far
// below PIPE_BUF, so records never mix).
enum class ReportKind : int { Started, ExecFailed, Ended, WaitFailed, TimedOut };
struct Report {
    ReportKind kind;
    int value; // the command's pid, an errno value or the wait status
};

void sendReport(int fd, ReportKind kind, int value) {
    const Report report{kind, value};
    ssize_t wrote = 0;
    do
        wrote = ::write(fd, &report, sizeof report);
    while (wrote < 0 && errno == EINTR);
}

void closeDescriptors(unsigned first, unsigned last) {
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0U) == 0)
        return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd)
        ::close(static_cast<int>(fd));
}

// In the command's process, after fork(): a clean signal state (the host may block or ignore
// signals, or catch them with handlers that mean nothing here), standard input from /dev/null,
// nothing of the host's descriptors but the standard ones, then the program itself.
[[noreturn]] void execCommand(const LaunchPlan& plan) {
    if (plan.ownGroup)
        ::setpgid(0, 0);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &standard, nullptr);
    const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullInput >= 0 && nullInput != STDIN_FILENO) {
        ::dup2(nullInput, STDIN_FILENO);
        ::close(nullInput);
    }
    if (plan.quietStdout) {
        const int nullOutput = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nullOutput >= 0 && nullOutput != STDOUT_FILENO) {
            ::dup2(nullOutput, STDOUT_FILENO);
            ::close(nullOutput);
        }
    }
    if (plan.quietStderr) {
        const int nullOutput = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nullOutput >= 0 && nullOutput != STDERR_FILENO) {
            ::dup2(nullOutput, STDERR_FILENO);
            ::close(nullOutput);
        }
    }
    // Descriptors the caller left inheritable (a socket, a pipe to its parent) are none of the
    // command's business, and a fail-safe holding them would keep them open for long. The report
    // pipe stays until the program starts (it is close-on-exec), to tell when it could not.
    unsigned firstClosed = STDERR_FILENO + 1;
    if (plan.input >= 0) {
        ::dup2(plan.input, inputDescriptor);
        firstClosed = inputDescriptor + 1;
    }
    closeDescriptors(firstClosed, static_cast<unsigned>(plan.report) - 1);
    closeDescriptors(static_cast<unsigned>(plan.report) + 1, ~0U);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve, not a search: nothing but the configured program can run.
    ::execve(plan.argv[0], plan.argv.data(), environ);
    sendReport(plan.report, ReportKind::ExecFailed, errno);
    ::_exit(127);
}

// Ends what is left of the command: its group, when it has one (the command's unreaped pid still
// holds the group's number, so no other group can be hit), then the command itself, reaped.
void endAndReap(const LaunchPlan& plan, pid_t command, int& status) {
    if (plan.ownGroup)
        ::kill(-command, SIGKILL);
    ::kill(command, SIGKILL);
    while (::waitpid(command, &status, 0) < 0 && errno == EINTR) {
    }
}

// The intermediate process: the host's child, the command's parent. Its own SIGCHLD disposition
// is the default whatever the host's is, so it always gets the command's status, and passes it
// on through the report pipe. The host's signals stay blocked here: they are the host's.
[[noreturn]] void runIntermediate(const LaunchPlan& plan) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, nullptr);
    // The host's descriptors (its sockets, its display connection) are not held open while the
    // command runs: only the standard ones, the input to hand on and the report pipe stay.
    const int kept[] = {std::min(plan.input, plan.report), std::max(plan.input, plan.report)};
    unsigned next = STDERR_FILENO + 1;
    for (const int fd : kept) {
        if (fd < static_cast<int>(next))
            continue;
        closeDescriptors(next, static_cast<unsigned>(fd) - 1);
        next = static_cast<unsigned>(fd) + 1;
    }
    closeDescriptors(next, ~0U);
    const long long deadline =
        plan.timeoutMs >= 0 ? base::monotonicMilliseconds() + plan.timeoutMs : -1;
    const pid_t command = ::fork();
    if (command == 0)
        execCommand(plan);
    if (command < 0) {
        sendReport(plan.report, ReportKind::ExecFailed, errno);
        ::_exit(0);
    }
    sendReport(plan.report, ReportKind::Started, command);
    int status = 0;
    for (long pause = 1;; pause = pause < 20 ? pause * 2 : 20) {
        // WNOWAIT: the command stays unreaped, and its group's number taken, until the group
        // has been ended.
        siginfo_t info{};
        const int result =
            plan.wait(P_PID, static_cast<id_t>(command), &info, WEXITED | WNOHANG | WNOWAIT);
        if (result == 0 && info.si_pid == command)
            break;
        if (result < 0 && errno != EINTR) {
            const int waitError = errno;
            endAndReap(plan, command, status);
            sendReport(plan.report, ReportKind::WaitFailed, waitError);
            ::_exit(0);
        }
        if (deadline >= 0 && base::monotonicMilliseconds() >= deadline) {
            endAndReap(plan, command, status);
            sendReport(plan.report, ReportKind::TimedOut, 0);
            ::_exit(0);
        }
        timespec sleep{0, pause * 1000000L};
        ::nanosleep(&sleep, nullptr);
    }
    // The command has ended; whatever it left running in its group ends with it.
    endAndReap(plan, command, status);
    sendReport(plan.report, ReportKind::Ended, status);
    ::_exit(0);
}

struct ChildResult {
    enum class Outcome { NotStarted, Ended, WaitFailed, TimedOut } outcome = Outcome::WaitFailed;
    int error = 0;  // why it was not started, or why its status could not be read
    int status = 0; // the wait status, when Ended
};

// Reads one report, waiting until the deadline at most (-1: no limit). False at the end of the
// pipe or at the deadline.
bool readReport(int fd, long long deadline, Report& report) {
    for (;;) {
        const long long left = deadline < 0 ? -1 : deadline - base::monotonicMilliseconds();
        if (deadline >= 0 && left <= 0)
            return false;
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, left < 0 ? -1 : static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::read(fd, &report, sizeof report);
        if (got < 0 && errno == EINTR)
            continue;
        return got == static_cast<ssize_t>(sizeof report);
    }
}

// Runs the plan's program through an intermediate process and waits for it. The host's signal
// dispositions, its log and its standard error are left as they are.
ChildResult runChild(LaunchPlan plan) {
    ChildResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.outcome = ChildResult::Outcome::NotStarted;
        result.error = errno;
        return result;
    }
    const int readEnd = fds[0];
    // Above the descriptor the input is handed on as, so the copy never lands on it.
    plan.report = ::fcntl(fds[1], F_DUPFD_CLOEXEC, inputDescriptor + 1);
    ::close(fds[1]);
    if (plan.report < 0) {
        result.outcome = ChildResult::Outcome::NotStarted;
        result.error = errno;
        ::close(readEnd);
        return result;
    }
    // No signal of the host's may reach the child before it has put its own handling in
    // place: blocked in this thread over fork(), which the child inherits.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(readEnd);
        runIntermediate(plan);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(plan.report);
    if (middle < 0) {
        ::close(readEnd);
        result.outcome = ChildResult::Outcome::NotStarted;
        result.error = forkError;
        return result;
    }

    // The intermediate process keeps the time limit; this one is only a backstop against an
    // intermediate process that stops answering.
    const long long backstop =
        plan.timeoutMs >= 0 ? base::monotonicMilliseconds() + plan.timeoutMs + 10000 : -1;
    pid_t command = -1;
    bool finished = false;
    Report report{};
    while (!finished && readReport(readEnd, backstop, report)) {
        switch (report.kind) {
        case ReportKind::Started:
            command = report.value;
            break;
        case ReportKind::ExecFailed:
            result.outcome = ChildResult::Outcome::NotStarted;
            result.error = report.value;
            break;
        case ReportKind::Ended:
            if (result.outcome != ChildResult::Outcome::NotStarted) {
                result.outcome = ChildResult::Outcome::Ended;
                result.status = report.value;
            }
            finished = true;
            break;
        case ReportKind::WaitFailed:
            result.outcome = ChildResult::Outcome::WaitFailed;
            result.error = report.value;
            finished = true;
            break;
        case ReportKind::TimedOut:
            result.outcome = ChildResult::Outcome::TimedOut;
            finished = true;
            break;
        }
    }
    if (!finished && result.outcome != ChildResult::Outcome::NotStarted) {
        result.outcome = ChildResult::Outcome::WaitFailed;
        result.error = ETIMEDOUT;
        ::kill(middle, SIGKILL);
        if (command > 0 && plan.ownGroup)
            ::kill(-command, SIGKILL);
    }
    ::close(readEnd);
    // Reaped here when the host keeps its children's statuses; where the kernel reaps them for
    // the host (SIGCHLD ignored), this returns once it has.
    int middleStatus = 0;
    while (::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR) {
    }
    return result;
}

LaunchPlan planFor(const std::vector<std::string>& argv) {
    LaunchPlan plan;
    plan.argv.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        plan.argv.push_back(const_cast<char*>(argument.c_str()));
    plan.argv.push_back(nullptr);
    return plan;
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
    CommandOutcome outcome;
    if (argv.empty()) {
        outcome.code = PS_ERROR_SPAWN_FAILED;
        outcome.detail = std::string("not started: ") + std::strerror(ENOENT);
        return outcome;
    }
    LaunchPlan plan = planFor(argv);
    plan.ownGroup = true;
    // A device's command is any program the switch file names: what it prints would reach the
    // host's terminal or journal unescaped, under the host's name, so none of it is kept. How it
    // ended goes to the system log.
    plan.quietStdout = true;
    plan.quietStderr = true;
    plan.timeoutMs = 1000LL * timeoutSeconds;
    if (wait != nullptr)
        plan.wait = wait;
    const ChildResult child = runChild(std::move(plan));
    switch (child.outcome) {
    case ChildResult::Outcome::NotStarted:
        outcome.code = PS_ERROR_SPAWN_FAILED;
        outcome.detail = std::string("not started: ") + std::strerror(child.error);
        return outcome;
    case ChildResult::Outcome::WaitFailed:
        outcome.code = PS_ERROR_COMMAND_FAILED;
        outcome.detail =
            std::string("its exit status could not be read: ") + std::strerror(child.error);
        return outcome;
    case ChildResult::Outcome::TimedOut:
        // The command may have started helpers of its own; they shared its group and ended too.
        outcome.code = PS_ERROR_TIMEOUT;
        outcome.signal = SIGKILL;
        outcome.detail = "stopped after " + std::to_string(timeoutSeconds) + " s";
        return outcome;
    case ChildResult::Outcome::Ended:
        break;
    }
    const int status = child.status;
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

    if (argv.empty()) {
        ::close(readEnd);
        return fail("no program");
    }
    LaunchPlan plan = planFor(argv);
    plan.input = readEnd;
    plan.quietStdout = true;
    const ChildResult child = runChild(std::move(plan));
    ::close(readEnd);
    if (child.outcome == ChildResult::Outcome::NotStarted)
        return fail(argv[0] + " not started: " + std::strerror(child.error));
    if (child.outcome != ChildResult::Outcome::Ended)
        return fail(std::string("its exit status could not be read: ") +
                    std::strerror(child.error));
    const int status = child.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    return fail(argv[0] + (WIFEXITED(status)
                               ? " exited with status " + std::to_string(WEXITSTATUS(status))
                               : " was ended by signal " + std::to_string(WTERMSIG(status))));
}

} // namespace routerkeeper::powerswitch
