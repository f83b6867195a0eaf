#pragma once
// Raw sockets for a process without CAP_NET_RAW: routerkeeper-raw-socket, a small helper that
// holds that one capability, opens the socket and hands the descriptor over a Unix socket pair.
// Every other socket operation then works on the descriptor as on one opened here.

#include <mutex>
#include <string>
#include <sys/types.h>

namespace routerkeeper::net {

// Whether one helper serves one open, or one helper started at the first open serves every open
// of the process until the process ends. Per program is the default: starting a helper costs
// about 4 ms of CPU and as much time inside the measured round trip, an exchange with a running
// one about 0.04 ms (bench/raw_socket.sh, docs/benchmarks.md).
enum class THelperLifetime { PerOpen, PerProgram };

// The outcome of an open: a descriptor, or -1 with an errno value.
struct TRawSocketOpen {
    int Handle = -1;
    int Error = 0;
};

class TRawSocketBroker {
public:
    explicit TRawSocketBroker(std::string AHelperPath,
                              THelperLifetime ALifetime = THelperLifetime::PerProgram);
    ~TRawSocketBroker();
    TRawSocketBroker(const TRawSocketBroker&) = delete;
    TRawSocketBroker& operator=(const TRawSocketBroker&) = delete;

    // A raw socket of AFamily (AF_INET, AF_INET6) for AProtocol, opened by the helper. A helper
    // that cannot be started, answers nothing sensible within 5 s or ends before answering gives
    // EACCES: to the caller the right to a raw socket is missing. A refusal of the helper itself
    // (no capability: EPERM; a family or protocol it does not open) is passed on as it is.
    TRawSocketOpen Open(int AFamily, int AProtocol);

    const std::string& HelperPath() const { return FHelperPath; }

private:
    bool Start();
    void Stop();
    TRawSocketOpen Exchange(int AFamily, int AProtocol);

    std::string FHelperPath;
    THelperLifetime FLifetime;
    std::mutex FLock;
    int FChannel = -1;
    pid_t FHelper = -1;
    pid_t FOwner = -1; // the process that started the helper: a forked copy leaves it alone
    // Signals reach this helper and no other process, even should its id be reused once it has
    // been reaped behind our back (a process that ignores SIGCHLD).
    int FHelperHandle = -1;
};

// The helper of this installation: beside the running program in the installed layout
// (<bin>/../libexec/routerkeeper/), else at the configured install location; a program inside
// the build tree uses the helper of that build. Never searched on PATH. Empty when none exists.
std::string RawSocketHelperPath();

// The broker of the process, for the socket layer, on the helper found by RawSocketHelperPath().
TRawSocketBroker& DefaultRawSocketBroker();

} // namespace routerkeeper::net
