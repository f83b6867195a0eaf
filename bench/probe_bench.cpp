// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Measures the probe where it runs for real (inside the PC's namespace of bench/probe.sh):
//
//   probe_bench rtt     --host H --count N     round trips of the probe and of iputils ping,
//                                              alternating, against the same slow responder
//   probe_bench timeout --host H --count N [--unfiltered]
//                                              when a ping that gets no answer returns, and the
//                                              probe's CPU time during the wait (--unfiltered:
//                                              as on a platform without socket filters)
//   probe_bench floodcpu --host H --count N --tool PATH
//                                              CPU time of one unanswered routerkeeper-ping -c 1
//                                              -W 5000 process and of one ping -c 1 -W 5 process,
//                                              alternating, to the same silent host
//   probe_bench cpu     --host H --count N --tool PATH
//                                              CPU time of one ping: in-process, as one
//                                              routerkeeper-ping -c 1 process, as one ping -c 1
//   probe_bench ways    --host H --rounds R --count K
//                                              round trip and CPU of one check on each way of
//                                              the socket layer (raw, datagram, helper) and of
//                                              one ping -c 1 process, check by check in turn
//   probe_bench timeout ... --way datagram      the same wait on an ICMP datagram socket (the
//                                              namespace's ping_group_range must admit root)
//
// Every mode sends one request at a time and at most --count (capped at 1000) of them per round;
// ways runs at most 100 rounds.

#include "BenchSupport.h"
#include "ForwardingStack.h"
#include "IdIcmpClient.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <numeric>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct ChildRun {
    std::string Output;
    int Status = -1;
    double CpuMs = 0; // user + system of the child
};

double ChildrenCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& ATime) {
        return static_cast<double>(ATime.tv_sec) * 1e3 + static_cast<double>(ATime.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs a program (no shell) and collects its standard output and CPU time.
ChildRun Run(const std::vector<std::string>& AArguments) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char*> argv;
    argv.reserve(AArguments.size() + 1);
    for (const auto& argument : AArguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const double cpuBefore = ChildrenCpuMs();
    pid_t child = 0;
    ChildRun run;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0) {
        run.Output.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    waitpid(child, &run.Status, 0);
    run.CpuMs = ChildrenCpuMs() - cpuBefore;
    return run;
}

// "time=20.3 ms" of iputils ping; negative when there was none.
double PingTime(const std::string& AOutput) {
    const auto at = AOutput.find("time=");
    return at == std::string::npos ? -1 : std::strtod(AOutput.c_str() + at + 5, nullptr);
}

struct Summary {
    double Median, Minimum, Maximum;
};

Summary Summarise(const std::vector<double>& AValues) {
    if (AValues.empty()) {
        return {0, 0, 0};
    }
    return {bench::Median(AValues), *std::min_element(AValues.begin(), AValues.end()),
            *std::max_element(AValues.begin(), AValues.end())};
}

// The socket layer passed through unchanged, watching it: when the request went to the stack,
// when the last datagram came back out of it, and how many datagrams and wake-ups the probe got.
// The time of the exchange is the round trip as the probe lives it, in microseconds: the send
// (for the helper: the request handed to it and its status back), the wait, and the receive
// of the answer (for the helper: relayed).
// With ARefuseFilters it refuses every socket filter, as a platform without them would.
class WatchedStack final : public routerkeeper::net::testing::ForwardingStack {
public:
    explicit WatchedStack(std::shared_ptr<TIdStack> AStack, bool ARefuseFilters = false)
        : ForwardingStack(std::move(AStack))
        , FRefuseFilters(ARefuseFilters) {}

    void Reset() {
        FSent = FReceived = {};
        FDatagrams = FWakeUps = 0;
    }
    double ExchangeUs() const {
        return std::chrono::duration<double, std::micro>(FReceived - FSent).count();
    }
    long Datagrams() const { return FDatagrams; }
    long WakeUps() const { return FWakeUps; }

    std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                          const std::array<std::uint8_t, 4>& AAddress,
                          std::uint16_t APort) override {
        FSent = std::chrono::steady_clock::now();
        return ForwardingStack::SendTo(ASocket, ABuffer, AAddress, APort);
    }
    std::ptrdiff_t SendToIPv6(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                              const std::array<std::uint8_t, 16>& AAddress,
                              std::uint16_t APort) override {
        FSent = std::chrono::steady_clock::now();
        return ForwardingStack::SendToIPv6(ASocket, ABuffer, AAddress, APort);
    }
    int WaitReadable(TIdStackSocketHandle ASocket, std::int32_t ATimeoutMs) override {
        return Counted(ForwardingStack::WaitReadable(ASocket, ATimeoutMs));
    }
    int WaitReadableUntil(TIdStackSocketHandle ASocket, std::uint64_t ADeadlineUs) override {
        return Counted(ForwardingStack::WaitReadableUntil(ASocket, ADeadlineUs));
    }
    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket, std::span<std::uint8_t> ABuffer,
                               TIdDatagramInfo& AInfo) override {
        const std::ptrdiff_t received = ForwardingStack::ReceiveFrom(ASocket, ABuffer, AInfo);
        FReceived = std::chrono::steady_clock::now();
        if (received >= 0) {
            ++FDatagrams;
        }
        return received;
    }
    bool AttachFilter(TIdStackSocketHandle ASocket,
                      std::span<const TIdFilterInstruction> AProgram) override {
        return !FRefuseFilters && ForwardingStack::AttachFilter(ASocket, AProgram);
    }

private:
    int Counted(int AResult) {
        if (AResult > 0) {
            ++FWakeUps;
        }
        return AResult;
    }

    bool FRefuseFilters;
    std::chrono::steady_clock::time_point FSent, FReceived;
    long FDatagrams = 0;
    long FWakeUps = 0;
};

const char* WayName(TIdSocketWay AWay) {
    switch (AWay) {
    case TIdSocketWay::Raw:
        return "raw";
    case TIdSocketWay::IcmpDatagram:
        return "datagram";
    case TIdSocketWay::Helper:
        return "helper";
    }
    return "?";
}

// The keeper's settings.
void Configure(TIdIcmpClient& AProbe, const std::string& AHost) {
    AProbe.SetHost(AHost);
    AProbe.SetPacketSize(512);
    AProbe.SetReceiveTimeout(5000);
}

int RoundTrips(const std::string& AHost, long ACount) {
    TIdIcmpClient probe;
    Configure(probe, AHost);
    std::vector<double> probeMs, pingMs, differences;
    for (long i = 0; i < ACount; ++i) {
        probe.Ping("Echo", 0);
        const TReplyStatus& status = probe.ReplyStatus();
        // Same ICMP message size as the probe's: 504 data bytes behind the 8-byte header.
        const auto ping = Run({"ping", "-n", "-c", "1", "-W", "5", "-s", "504", AHost});
        const double pingTime = PingTime(ping.Output);
        if (status.Kind != TReplyKind::rkEcho || pingTime < 0) {
            std::fprintf(stderr, "pair %ld lost (probe: %s)\n", i, status.MessageText.c_str());
            continue;
        }
        probeMs.push_back(status.RoundTripMs);
        pingMs.push_back(pingTime);
        differences.push_back(status.RoundTripMs - pingTime);
    }
    const auto probeSummary = Summarise(probeMs);
    const auto pingSummary = Summarise(pingMs);
    const auto differenceSummary = Summarise(differences);
    std::printf("| pairs | probe RoundTripMs median (min-max) | iputils ping median (min-max) | "
                "median of (probe - ping) | min - max of the difference |\n"
                "|---|---|---|---|---|\n");
    std::printf(
        "| %zu | %.1f (%.0f-%.0f) ms | %.2f (%.2f-%.2f) ms | %+.2f ms | %+.2f - %+.2f ms |\n",
        differences.size(), probeSummary.Median, probeSummary.Minimum, probeSummary.Maximum,
        pingSummary.Median, pingSummary.Minimum, pingSummary.Maximum, differenceSummary.Median,
        differenceSummary.Minimum, differenceSummary.Maximum);
    return differences.empty() ? 1 : 0;
}

// The monotonic clock, remembering when the probe first read it in microseconds during a ping:
// that is where its wait for the answer sets its deadline.
class WaitStartClock final : public TIdClock {
public:
    std::uint32_t Ticks() override { return FClock.Ticks(); }
    std::uint64_t Microseconds() override {
        const std::uint64_t now = FClock.Microseconds();
        if (FWaitStart == 0) {
            FWaitStart = now;
        }
        return now;
    }
    std::uint64_t WaitStart() const { return FWaitStart; }

private:
    TIdMonotonicClock FClock;
    std::uint64_t FWaitStart = 0;
};

// The stack of a time-out run: the probe's own choice (the POSIX stack), the same order of
// ways without socket filters (the datagram way where the namespace's range admits us, else the
// raw one), or the ICMP datagram way alone.
std::shared_ptr<WatchedStack> TimeoutStack(const std::string& AWay, bool AUnfiltered) {
    if (AUnfiltered) {
        return std::make_shared<WatchedStack>(routerkeeper::net::MakePosixStack(), true);
    }
    if (AWay == "datagram") {
        return std::make_shared<WatchedStack>(
            routerkeeper::net::MakePosixStack({TIdSocketWay::IcmpDatagram}));
    }
    return std::make_shared<WatchedStack>(routerkeeper::net::MakePosixStack());
}

int Timeouts(const std::string& AHost, long ACount, const std::string& ALabel, bool AUnfiltered,
             const std::string& AWay) {
    std::vector<double> wallMs, lateMs, waitLateMs, cpuMs, roundTrip, datagrams, wakeUps;
    std::string way = "?";
    std::string filter = "?";
    for (long i = 0; i < ACount; ++i) {
        auto clock = std::make_shared<WaitStartClock>();
        auto stack = TimeoutStack(AWay, AUnfiltered);
        TIdIcmpClient probe(stack, clock);
        Configure(probe, AHost);
        const double cpuBefore = bench::ThreadCpuMs();
        const auto start = std::chrono::steady_clock::now();
        probe.Ping("Echo", 0);
        const double wall = bench::SecondsSince(start) * 1e3;
        const std::uint64_t ended = TIdMonotonicClock().Microseconds();
        cpuMs.push_back(bench::ThreadCpuMs() - cpuBefore);
        wallMs.push_back(wall);
        lateMs.push_back(wall - 5000);
        waitLateMs.push_back(static_cast<double>(ended - clock->WaitStart()) / 1e3 - 5000);
        roundTrip.push_back(probe.ReplyStatus().RoundTripMs);
        datagrams.push_back(static_cast<double>(stack->Datagrams()));
        wakeUps.push_back(static_cast<double>(stack->WakeUps()));
        // What the probe really had, not what was asked for.
        way = WayName(probe.SocketWay());
        filter = probe.FilterAttached() ? "attached" : "none";
        if (probe.ReplyStatus().Kind != TReplyKind::rkTimeout) {
            std::fprintf(stderr, "ping %ld was answered: %s\n", i,
                         probe.ReplyStatus().MessageText.c_str());
        }
    }
    const auto wall = Summarise(wallMs);
    const auto late = Summarise(lateMs);
    const auto waitLate = Summarise(waitLateMs);
    const auto cpu = Summarise(cpuMs);
    const auto trip = Summarise(roundTrip);
    const auto received = Summarise(datagrams);
    const auto woken = Summarise(wakeUps);
    std::printf("| %s | %s | %s | %zu | %.2f ms | %+.2f ms (%+.2f - %+.2f) | %+.3f ms (%+.3f - "
                "%+.3f) | %.0f ms | %.0f (max %.0f) | %.0f (max %.0f) | %.2f ms (max %.2f) |\n",
                ALabel.c_str(), way.c_str(), filter.c_str(), wallMs.size(), wall.Median,
                late.Median, late.Minimum, late.Maximum, waitLate.Median, waitLate.Minimum,
                waitLate.Maximum, trip.Median, received.Median, received.Maximum, woken.Median,
                woken.Maximum, cpu.Median, cpu.Maximum);
    return 0;
}

double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The CPU time of another process so far (user + system, nanoseconds counted by the scheduler),
// in milliseconds; negative when it cannot be read.
double OtherProcessCpuMs(pid_t AProcess) {
    clockid_t clock{};
    timespec now{};
    if (AProcess <= 0 || clock_getcpuclockid(AProcess, &clock) != 0 ||
        clock_gettime(clock, &now) != 0) {
        return -1;
    }
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The only child of this process between two ping processes: the helper the socket layer
// started. -1 when there is none or more than one.
pid_t OnlyChild() {
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    pid_t child = -1;
    pid_t another = -1;
    if (!(children >> child) || (children >> another)) {
        return -1;
    }
    return child;
}

double Percentile(std::vector<double> AValues, double AFraction) {
    if (AValues.empty()) {
        return 0;
    }
    std::sort(AValues.begin(), AValues.end());
    const auto at = static_cast<std::size_t>(AFraction * static_cast<double>(AValues.size() - 1));
    return AValues[at];
}

// The median of A[i] - B[i]: both measured in the same check (or round), so the load of the
// moment cancels out.
double MedianDifference(const std::vector<double>& A, const std::vector<double>& B) {
    std::vector<double> differences;
    for (std::size_t i = 0; i < std::min(A.size(), B.size()); ++i) {
        differences.push_back(A[i] - B[i]);
    }
    return bench::Median(differences);
}

struct WayRun {
    std::string Name;
    std::vector<double> ExchangeUs;   // one per check
    std::vector<double> RoundTripMs;  // the probe's own figure, one per check
    std::vector<double> CpuPerCheck;  // one per round
    std::vector<double> FirstCheckMs; // CPU of a round's first check, one per round
};

// Each round makes one probe per way and checks once with each (not counted: it opens the
// helper, whose start the keeper pays once in its life), then K times in turn: raw, datagram,
// helper, one ping -c 1 process. CPU of a way is this process's during its Pings plus, for the
// helper, the helper's own over the K checks; of ping, the ping process's.
int Ways(const std::string& AHost, long ARounds, long AChecks) {
    const std::vector<TIdSocketWay> kinds = {TIdSocketWay::Raw, TIdSocketWay::IcmpDatagram,
                                             TIdSocketWay::Helper};
    std::vector<WayRun> runs = {{"raw socket (process holds CAP_NET_RAW)", {}, {}, {}, {}},
                                {"ICMP datagram socket", {}, {}, {}, {}},
                                {"routerkeeper-raw-socket (relay)", {}, {}, {}, {}},
                                {"iputils ping -c 1 process", {}, {}, {}, {}}};
    for (long round = 0; round < ARounds; ++round) {
        std::vector<std::shared_ptr<WatchedStack>> stacks;
        std::vector<std::unique_ptr<TIdIcmpClient>> probes;
        for (std::size_t way = 0; way < kinds.size(); ++way) {
            stacks.push_back(
                std::make_shared<WatchedStack>(routerkeeper::net::MakePosixStack({kinds[way]})));
            probes.push_back(std::make_unique<TIdIcmpClient>(stacks[way]));
            Configure(*probes[way], AHost);
            const double before = ProcessCpuMs();
            probes[way]->Ping("Echo", 0);
            double first = ProcessCpuMs() - before;
            if (kinds[way] == TIdSocketWay::Helper) {
                first += OtherProcessCpuMs(OnlyChild());
            }
            runs[way].FirstCheckMs.push_back(first);
        }
        const pid_t helper = OnlyChild();
        const double helperBefore = OtherProcessCpuMs(helper);
        if (helperBefore < 0) {
            std::fprintf(stderr, "round %ld: the helper's CPU time cannot be read\n", round);
            return 1;
        }
        std::vector<double> cpu(runs.size(), 0);
        for (long check = 0; check < AChecks; ++check) {
            for (std::size_t way = 0; way < kinds.size(); ++way) {
                stacks[way]->Reset();
                const double before = ProcessCpuMs();
                probes[way]->Ping("Echo", 0);
                cpu[way] += ProcessCpuMs() - before;
                const TReplyStatus& status = probes[way]->ReplyStatus();
                if (status.Kind != TReplyKind::rkEcho || probes[way]->SocketWay() != kinds[way]) {
                    std::fprintf(stderr, "%s: no echo (%s)\n", runs[way].Name.c_str(),
                                 status.MessageText.c_str());
                    return 1;
                }
                runs[way].ExchangeUs.push_back(stacks[way]->ExchangeUs());
                runs[way].RoundTripMs.push_back(status.RoundTripMs);
            }
            const auto ping = Run({"ping", "-n", "-c", "1", "-W", "5", "-s", "504", AHost});
            const double pingMs = PingTime(ping.Output);
            if (pingMs < 0) {
                std::fprintf(stderr, "ping: no echo\n");
                return 1;
            }
            cpu.back() += ping.CpuMs;
            runs.back().ExchangeUs.push_back(pingMs * 1e3);
            runs.back().RoundTripMs.push_back(pingMs);
        }
        if (OnlyChild() != helper) {
            std::fprintf(stderr, "round %ld: the helper changed during the round\n", round);
            return 1;
        }
        cpu[2] += OtherProcessCpuMs(helper) - helperBefore;
        for (std::size_t way = 0; way < runs.size(); ++way) {
            runs[way].CpuPerCheck.push_back(cpu[way] / static_cast<double>(AChecks));
        }
    } // the probes end here, and with them the helper of the round
    std::printf("| way | checks | exchange: median (10th - 90th percentile) | minus raw | minus "
                "datagram | RoundTripMs median (max) | CPU per check: median of %ld rounds "
                "(min-max) | minus raw | minus datagram | CPU of a round's first check: median "
                "|\n|---|---|---|---|---|---|---|---|---|---|\n",
                ARounds);
    for (const WayRun& run : runs) {
        const auto cpu = Summarise(run.CpuPerCheck);
        char first[32] = "-";
        if (!run.FirstCheckMs.empty()) {
            std::snprintf(first, sizeof first, "%.3f ms", bench::Median(run.FirstCheckMs));
        }
        std::printf(
            "| %s | %ld x %ld | %.0f us (%.0f - %.0f) | %+.0f us | %+.0f us | %.0f ms "
            "(%.0f) | %.3f ms (%.3f-%.3f) | %+.3f ms | %+.3f ms | %s |\n",
            run.Name.c_str(), ARounds, AChecks, bench::Median(run.ExchangeUs),
            Percentile(run.ExchangeUs, 0.1), Percentile(run.ExchangeUs, 0.9),
            MedianDifference(run.ExchangeUs, runs[0].ExchangeUs),
            MedianDifference(run.ExchangeUs, runs[1].ExchangeUs), bench::Median(run.RoundTripMs),
            *std::max_element(run.RoundTripMs.begin(), run.RoundTripMs.end()), cpu.Median,
            cpu.Minimum, cpu.Maximum, MedianDifference(run.CpuPerCheck, runs[0].CpuPerCheck),
            MedianDifference(run.CpuPerCheck, runs[1].CpuPerCheck), first);
    }
    return 0;
}

// An unanswered ping as a process, under whatever the network throws at the host meanwhile.
int FloodCpu(const std::string& AHost, long ACount, const std::string& ATool,
             const std::string& ALabel) {
    std::vector<double> toolMs, pingMs;
    for (long i = 0; i < ACount; ++i) {
        toolMs.push_back(Run({ATool, "-c", "1", "-W", "5000", AHost}).CpuMs);
        pingMs.push_back(Run({"ping", "-n", "-c", "1", "-W", "5", "-s", "504", AHost}).CpuMs);
    }
    const auto tool = Summarise(toolMs);
    const auto ping = Summarise(pingMs);
    std::printf("| %s | %ld | %.1f ms (%.1f-%.1f) | %.1f ms (%.1f-%.1f) | %.2f |\n", ALabel.c_str(),
                ACount, tool.Median, tool.Minimum, tool.Maximum, ping.Median, ping.Minimum,
                ping.Maximum, ping.Median > 0 ? tool.Median / ping.Median : 0.0);
    return 0;
}

int CpuOfOnePing(const std::string& AHost, long ACount, const std::string& ATool) {
    std::vector<double> inProcess, toolProcess, pingProcess;
    for (long i = 0; i < ACount; ++i) {
        {
            TIdIcmpClient probe;
            Configure(probe, AHost);
            const double before = bench::ThreadCpuMs();
            probe.Ping("Echo", 0);
            inProcess.push_back(bench::ThreadCpuMs() - before);
        }
        toolProcess.push_back(Run({ATool, AHost}).CpuMs);
        pingProcess.push_back(Run({"ping", "-n", "-c", "1", "-W", "5", "-s", "504", AHost}).CpuMs);
    }
    const auto one = Summarise(inProcess);
    const auto tool = Summarise(toolProcess);
    const auto ping = Summarise(pingProcess);
    std::printf("| runs | one Ping in-process | routerkeeper-ping -c 1 process | ping -c 1 process "
                "| ping / routerkeeper-ping |\n|---|---|---|---|---|\n");
    std::printf(
        "| %ld | %.3f ms (%.3f-%.3f) | %.2f ms (%.2f-%.2f) | %.2f ms (%.2f-%.2f) | %.2f |\n",
        ACount, one.Median, one.Minimum, one.Maximum, tool.Median, tool.Minimum, tool.Maximum,
        ping.Median, ping.Minimum, ping.Maximum, tool.Median > 0 ? ping.Median / tool.Median : 0.0);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: probe_bench rtt|timeout|cpu|floodcpu|ways --host H --count N [--tool P]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string host = bench::Option(argc, argv, "--host", "192.168.0.9");
    const long count = std::clamp(bench::OptionNumber(argc, argv, "--count", 10), 1L, 1000L);
    try {
        if (mode == "rtt") {
            return RoundTrips(host, count);
        }
        if (mode == "timeout") {
            bool unfiltered = false;
            for (int i = 2; i < argc; ++i) {
                unfiltered = unfiltered || std::string(argv[i]) == "--unfiltered";
            }
            return Timeouts(host, count, bench::Option(argc, argv, "--label", "quiet"), unfiltered,
                            bench::Option(argc, argv, "--way", "default"));
        }
        if (mode == "ways") {
            return Ways(host, std::clamp(bench::OptionNumber(argc, argv, "--rounds", 20), 1L, 100L),
                        count);
        }
        if (mode == "floodcpu") {
            return FloodCpu(host, count, bench::Option(argc, argv, "--tool", "routerkeeper-ping"),
                            bench::Option(argc, argv, "--label", "quiet"));
        }
        if (mode == "cpu") {
            return CpuOfOnePing(host, count,
                                bench::Option(argc, argv, "--tool", "routerkeeper-ping"));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "probe_bench: %s\n", error.what());
        return 2;
    }
    std::fprintf(stderr, "probe_bench: unknown mode %s\n", mode.c_str());
    return 2;
}
