// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// The cost of one check on each of the socket layer's three ways, side by side:
//
//   raw_socket_bench [--host 127.0.0.1] [--rounds R] [--checks K]
//
// Each round runs K checks (one Ping with the keeper's settings) on each way, one way after the
// other: a raw socket the process opens with its own CAP_NET_RAW, an ICMP datagram socket (the
// namespace's ping_group_range must admit the process), and routerkeeper-raw-socket of this build
// (one per round: the socket layer keeps its helper for its whole life). CPU is user + system
// time of this process and of every helper it started (the helpers are reaped within the round);
// the wall time of Ping includes opening and closing the socket. Needs root, inside a private
// network namespace (bench/raw_socket.sh): it pings only the host given.

#include "BenchSupport.h"
#include "IdIcmpClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>

using namespace routerkeeper::net;

namespace {

double CpuMs(int AWho) {
    rusage usage{};
    getrusage(AWho, &usage);
    auto ms = [](const timeval& ATime) {
        return static_cast<double>(ATime.tv_sec) * 1e3 + static_cast<double>(ATime.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ProcessAndChildrenCpuMs() {
    return CpuMs(RUSAGE_SELF) + CpuMs(RUSAGE_CHILDREN);
}

struct Way {
    const char* Name;
    TIdSocketWay Only;
    std::vector<double> CpuPerCheck; // one value per round
    std::vector<double> PingUs;      // wall time of each Ping, socket opening and closing included
};

// K checks; gives the CPU per check of the round.
double Round(Way& AWay, const std::string& AHost, long AChecks) {
    const double before = ProcessAndChildrenCpuMs();
    {
        TIdIcmpClient probe(MakePosixStack({AWay.Only}));
        probe.SetHost(AHost);
        probe.SetPacketSize(512);
        probe.SetReceiveTimeout(5000);
        for (long i = 0; i < AChecks; ++i) {
            const auto start = std::chrono::steady_clock::now();
            probe.Ping("Echo", 0);
            AWay.PingUs.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
            if (probe.ReplyStatus().Kind != TReplyKind::rkEcho || probe.SocketWay() != AWay.Only) {
                std::fprintf(stderr, "%s: no echo (%s)\n", AWay.Name,
                             probe.ReplyStatus().MessageText.c_str());
                std::exit(1);
            }
        }
    } // every helper has ended and been reaped here: its CPU is counted
    return (ProcessAndChildrenCpuMs() - before) / static_cast<double>(AChecks);
}

} // namespace

int main(int argc, char* argv[]) {
    const std::string host = bench::Option(argc, argv, "--host", "127.0.0.1");
    const long rounds = std::clamp(bench::OptionNumber(argc, argv, "--rounds", 20), 1L, 200L);
    const long checks = std::clamp(bench::OptionNumber(argc, argv, "--checks", 10), 1L, 100L);
    std::vector<Way> ways = {
        {"raw socket (process holds CAP_NET_RAW)", TIdSocketWay::Raw, {}, {}},
        {"ICMP datagram socket", TIdSocketWay::IcmpDatagram, {}, {}},
        {"routerkeeper-raw-socket (one per round)", TIdSocketWay::Helper, {}, {}}};
    for (long round = 0; round < rounds; ++round) {
        for (Way& way : ways) {
            way.CpuPerCheck.push_back(Round(way, host, checks));
        }
    }
    const double direct = bench::Median(ways[0].CpuPerCheck);
    const double directPing = bench::Median(ways[0].PingUs);
    std::printf("| way | checks | CPU per check, median of %ld rounds (min-max) | more than raw | "
                "Ping wall time median (max) | more than raw |\n|---|---|---|---|---|---|\n",
                rounds);
    for (const Way& way : ways) {
        const double median = bench::Median(way.CpuPerCheck);
        const double ping = bench::Median(way.PingUs);
        std::printf("| %s | %ld x %ld | %.3f ms (%.3f-%.3f) | %+.3f ms | %.0f us (%.0f) | %+.0f us "
                    "|\n",
                    way.Name, rounds, checks, median,
                    *std::min_element(way.CpuPerCheck.begin(), way.CpuPerCheck.end()),
                    *std::max_element(way.CpuPerCheck.begin(), way.CpuPerCheck.end()),
                    median - direct, ping, *std::max_element(way.PingUs.begin(), way.PingUs.end()),
                    ping - directPing);
    }
    return 0;
}
