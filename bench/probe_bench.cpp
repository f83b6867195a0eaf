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
//
// Every mode sends one request at a time and at most --count (capped at 1000) of them.

#include "BenchSupport.h"
#include "IdIcmpClient.h"
#include "UnfilteredStack.h"

#include <algorithm>
#include <cstdio>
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

int Timeouts(const std::string& AHost, long ACount, const std::string& ALabel, bool AUnfiltered) {
    std::vector<double> wallMs, lateMs, waitLateMs, cpuMs, roundTrip;
    for (long i = 0; i < ACount; ++i) {
        auto clock = std::make_shared<WaitStartClock>();
        TIdIcmpClient probe(
            AUnfiltered ? std::make_shared<routerkeeper::net::testing::UnfilteredStack>() : nullptr,
            clock);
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
    std::printf("| %s | %s | %zu | %.2f ms | %+.2f ms (%+.2f - %+.2f) | %+.3f ms (%+.3f - %+.3f) | "
                "%.0f ms | %.2f ms (max %.2f) |\n",
                ALabel.c_str(), AUnfiltered ? "none" : "attached", wallMs.size(), wall.Median,
                late.Median, late.Minimum, late.Maximum, waitLate.Median, waitLate.Minimum,
                waitLate.Maximum, trip.Median, cpu.Median, cpu.Maximum);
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
        std::fprintf(stderr,
                     "usage: probe_bench rtt|timeout|cpu|floodcpu --host H --count N [--tool P]\n");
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
            return Timeouts(host, count, bench::Option(argc, argv, "--label", "quiet"), unfiltered);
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
