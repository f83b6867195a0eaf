// The cost of one check when the raw socket comes from routerkeeper-raw-socket, beside the same
// check on a socket the process opens itself:
//
//   raw_socket_bench --helper PATH [--host 127.0.0.1] [--rounds R] [--checks K]
//
// Each round runs K checks (one Ping with the keeper's settings) in each of three ways, one way
// after the other: "direct" (the process holds the right and opens the socket itself), "helper
// per open" (a helper is started for every open and ends after it) and "helper per program" (one
// helper, started at the first open, serves the round's every open). CPU is user + system time of
// this process and of every helper it started (the helpers are reaped within the round). Needs
// root, inside a private network namespace (bench/raw_socket.sh): it pings only the host given.

#include "BenchSupport.h"
#include "IdIcmpClient.h"
#include "RawSocketBroker.h"

#include <cstdio>
#include <memory>
#include <optional>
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

// The POSIX stack with its raw sockets opened by a helper, as for a process without the right.
class BrokeredStack final : public TIdStack {
public:
    explicit BrokeredStack(TRawSocketBroker& ABroker)
        : FBroker(ABroker) {}
    TIdStackSocketHandle NewRawSocket(TIdIPVersion AIPVersion, int AProtocol) override {
        const TRawSocketOpen opened =
            FBroker.Open(AIPVersion == TIdIPVersion::Id_IPv6 ? AF_INET6 : AF_INET, AProtocol);
        if (opened.Handle < 0) {
            std::fprintf(stderr, "the helper gave no socket: errno %d\n", opened.Error);
            std::exit(1);
        }
        return opened.Handle;
    }
    bool SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOption AOption,
                         std::int32_t AValue) override {
        return FPosix->SetSocketOption(ASocket, AOption, AValue);
    }
    std::ptrdiff_t SendTo(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                          const std::array<std::uint8_t, 4>& AAddress,
                          std::uint16_t APort) override {
        return FPosix->SendTo(ASocket, ABuffer, AAddress, APort);
    }
    std::ptrdiff_t SendToIPv6(TIdStackSocketHandle ASocket, std::span<const std::uint8_t> ABuffer,
                              const std::array<std::uint8_t, 16>& AAddress,
                              std::uint16_t APort) override {
        return FPosix->SendToIPv6(ASocket, ABuffer, AAddress, APort);
    }
    int WaitReadable(TIdStackSocketHandle ASocket, std::int32_t ATimeoutMs) override {
        return FPosix->WaitReadable(ASocket, ATimeoutMs);
    }
    int WaitReadableUntil(TIdStackSocketHandle ASocket, std::uint64_t ADeadlineUs) override {
        return FPosix->WaitReadableUntil(ASocket, ADeadlineUs);
    }
    std::ptrdiff_t ReceiveFrom(TIdStackSocketHandle ASocket, std::span<std::uint8_t> ABuffer,
                               TIdDatagramInfo& AInfo) override {
        return FPosix->ReceiveFrom(ASocket, ABuffer, AInfo);
    }
    bool AttachFilter(TIdStackSocketHandle ASocket,
                      std::span<const TIdFilterInstruction> AProgram) override {
        return FPosix->AttachFilter(ASocket, AProgram);
    }
    std::optional<std::string> ResolveHostName(std::string_view AName,
                                               TIdIPVersion AIPVersion) override {
        return FPosix->ResolveHostName(AName, AIPVersion);
    }
    void Close(TIdStackSocketHandle ASocket) override { FPosix->Close(ASocket); }
    int LastError() const override { return FPosix->LastError(); }
    std::uint32_t ProcessId() const override { return FPosix->ProcessId(); }

private:
    TRawSocketBroker& FBroker;
    std::shared_ptr<TIdStack> FPosix = MakePosixStack();
};

struct Way {
    const char* Name;
    std::optional<THelperLifetime> Lifetime; // none: the process opens the socket itself
    std::vector<double> CpuPerCheck;         // one value per round
    std::vector<double> RoundTripMs;         // one value per check
};

// K checks; gives the CPU per check of the round.
double Round(Way& AWay, const std::string& AHelper, const std::string& AHost, long AChecks) {
    const double before = ProcessAndChildrenCpuMs();
    {
        std::optional<TRawSocketBroker> broker;
        std::shared_ptr<TIdStack> stack = MakePosixStack();
        if (AWay.Lifetime) {
            broker.emplace(AHelper, *AWay.Lifetime);
            stack = std::make_shared<BrokeredStack>(*broker);
        }
        TIdIcmpClient probe;
        probe.SetStack(stack);
        probe.SetHost(AHost);
        probe.SetPacketSize(512);
        probe.SetReceiveTimeout(5000);
        for (long i = 0; i < AChecks; ++i) {
            probe.Ping("Echo", 0);
            if (probe.ReplyStatus().Kind != TReplyKind::rkEcho) {
                std::fprintf(stderr, "%s: no echo (%s)\n", AWay.Name,
                             probe.ReplyStatus().MessageText.c_str());
                std::exit(1);
            }
            AWay.RoundTripMs.push_back(probe.ReplyStatus().RoundTripMs);
        }
    } // the broker, and with it a long-lived helper, ends here: its CPU is counted
    return (ProcessAndChildrenCpuMs() - before) / static_cast<double>(AChecks);
}

} // namespace

int main(int argc, char* argv[]) {
    const std::string helper = bench::Option(argc, argv, "--helper", "");
    const std::string host = bench::Option(argc, argv, "--host", "127.0.0.1");
    const long rounds = std::clamp(bench::OptionNumber(argc, argv, "--rounds", 20), 1L, 200L);
    const long checks = std::clamp(bench::OptionNumber(argc, argv, "--checks", 10), 1L, 100L);
    if (helper.empty()) {
        std::fprintf(stderr, "usage: raw_socket_bench --helper PATH [--host H] [--rounds R] "
                             "[--checks K]\n");
        return 2;
    }
    std::vector<Way> ways = {{"direct (process holds CAP_NET_RAW)", std::nullopt, {}, {}},
                             {"helper per open", THelperLifetime::PerOpen, {}, {}},
                             {"helper per program", THelperLifetime::PerProgram, {}, {}}};
    for (long round = 0; round < rounds; ++round) {
        for (Way& way : ways)
            way.CpuPerCheck.push_back(Round(way, helper, host, checks));
    }
    const double direct = bench::Median(ways[0].CpuPerCheck);
    std::printf("| way to the socket | checks | CPU per check, median of %ld rounds (min-max) | "
                "more than direct | RoundTripMs median (max) |\n|---|---|---|---|---|\n",
                rounds);
    for (const Way& way : ways) {
        const double median = bench::Median(way.CpuPerCheck);
        std::printf("| %s | %ld x %ld | %.3f ms (%.3f-%.3f) | %+.3f ms | %.0f ms (%.0f) |\n",
                    way.Name, rounds, checks, median,
                    *std::min_element(way.CpuPerCheck.begin(), way.CpuPerCheck.end()),
                    *std::max_element(way.CpuPerCheck.begin(), way.CpuPerCheck.end()),
                    median - direct, bench::Median(way.RoundTripMs),
                    *std::max_element(way.RoundTripMs.begin(), way.RoundTripMs.end()));
    }
    return 0;
}
