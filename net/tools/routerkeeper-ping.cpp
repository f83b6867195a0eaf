// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// routerkeeper-ping: the keeper's probe from the command line, one echo request per ping.

#include "IdIcmpClient.h"
#include "NetworkPrivilege.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <string>

namespace {

// The help text prints both limits from here, so a change shows up there by itself. 600000 also
// fits the std::int32_t that main casts the wait to.
constexpr long kMaxCount = 1000;
constexpr long kMaxWaitMs = 600'000;

void PrintUsage(std::FILE* AStream) {
    std::fprintf(
        AStream,
        "Usage: routerkeeper-ping [-6] [-v] [-c COUNT] [-s PACKETSIZE] [-W MILLISECONDS] HOST\n"
        "Send ICMP echo requests to HOST the way routerkeeper checks its router.\n"
        "\n"
        "  -6               ping over IPv6 (HOST's first IPv6 address); an IPv6\n"
        "                   address as HOST selects IPv6 by itself\n"
        "  -c COUNT         number of pings, 1 to %ld (default 1)\n"
        "  -s PACKETSIZE    bytes of each ICMP message, header included, %zu to %d\n"
        "                   (default 512)\n"
        "  -W MILLISECONDS  time to wait for each answer, 0 to %ld (default 5000)\n"
        "  -v               say which way each ping reached the network\n"
        "  -h, --help       show this help and exit\n"
        "\n"
        "Exit status: 0 when every ping got an echo reply, 1 when any timed out or got\n"
        "another answer, 2 on an error. An ICMP datagram socket is used where\n"
        "net.ipv4.ping_group_range admits the user; else a raw socket when the program\n"
        "holds CAP_NET_RAW; else the helper routerkeeper-raw-socket pings for it.\n",
        kMaxCount, routerkeeper::net::kEchoFixedBytes, routerkeeper::net::kLargestPacketSize,
        kMaxWaitMs);
}

// Leaves with 2, the status the help names for errors, so a mistyped command is never mistaken for
// a ping that went unanswered (1). As it does not return, ParseNumber needs no error result of its
// own.
[[noreturn]] void UsageError(const std::string& AMessage) {
    std::fprintf(stderr,
                 "routerkeeper-ping: %s\nTry 'routerkeeper-ping --help' for more information.\n",
                 AMessage.c_str());
    std::exit(2);
}

long ParseNumber(const char* AText, long AMinimum, long AMaximum, const char* AWhat) {
    char* end = nullptr;
    // strtol sets errno only when the number overflows and never clears it, so a leftover value
    // would make a good number look bad.
    errno = 0;
    const long value = std::strtol(AText, &end, 10);
    // An end still at the start means no digits were found; an end before the terminating zero
    // means something followed them. "5x" gives the value 5 with end at the x and is refused. Base
    // 10 reads "010" as 10, not as octal 8.
    if (errno != 0 || end == AText || *end != '\0' || value < AMinimum || value > AMaximum) {
        UsageError(std::string("invalid ") + AWhat + " '" + AText + "': expected " +
                   std::to_string(AMinimum) + " to " + std::to_string(AMaximum));
    }
    return value;
}

const char* WayName(TIdSocketWay AWay) {
    // Without a default label a compiler can warn when an enumerator is added but not named here;
    // the return after the switch covers values outside the enumeration.
    switch (AWay) {
    case TIdSocketWay::IcmpDatagram:
        return "ICMP datagram socket";
    case TIdSocketWay::Raw:
        return "raw socket";
    case TIdSocketWay::Helper:
        return "routerkeeper-raw-socket";
    }
    return "unknown";
}

void SleepOneSecond() {
    timespec remaining{1, 0};
    // On a signal nanosleep stores the unslept time in its second argument. Using one struct for
    // both makes the next turn sleep only the rest: a signal after 0.3 s leaves 0.7 s.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

int main(int argc, char* argv[]) {
    // These three defaults are repeated as plain text in PrintUsage and must be changed in both
    // places.
    long count = 1;
    long packetSize = 512;
    long waitMs = 5000;
    bool ipv6 = false;
    bool verbose = false;
    // Whatever privilege came with the start stays out of reach of everything but the one
    // call that needs it.
    routerkeeper::net::LowerNetworkPrivilege();
    static const option kLongOptions[] = {{"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    int choice = 0;
    // The leading + stops at the first argument that is not an option, so options must come before
    // HOST: "router -v" leaves two arguments and ends in "only one HOST is allowed". An unknown
    // option and a missing option argument both arrive as '?' and take the default branch.
    while ((choice = getopt_long(argc, argv, "+6vc:s:W:h", kLongOptions, nullptr)) != -1) {
        switch (choice) {
        case '6':
            ipv6 = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'c':
            count = ParseNumber(optarg, 1, kMaxCount, "count");
            break;
        case 's':
            packetSize = ParseNumber(optarg, routerkeeper::net::kEchoFixedBytes,
                                     routerkeeper::net::kLargestPacketSize, "packet size");
            break;
        case 'W':
            waitMs = ParseNumber(optarg, 0, kMaxWaitMs, "wait time");
            break;
        // Help ends the run at once, before HOST is asked for; a bad option standing earlier on
        // the line has already exited with 2.
        case 'h':
            PrintUsage(stdout);
            return 0;
        default:
            UsageError("unknown option");
        }
    }
    // Exactly one argument must remain. For "-c 3 router" argc is 4 and optind stops at 3.
    if (optind + 1 != argc) {
        UsageError(optind == argc ? "missing HOST" : "only one HOST is allowed");
    }
    const std::string host = argv[optind];
    if (routerkeeper::net::ParseIPv6Address(host)) {
        ipv6 = true;
    }

    // Declared outside the try block because the reply handler counts into them by reference and
    // the summary reads them after the probe is gone.
    long echoes = 0;
    long timeouts = 0;
    long others = 0;
    try {
        TIdIcmpClient probe;
        probe.SetIPVersion(ipv6 ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4);
        probe.SetHost(host);
        probe.SetPacketSize(static_cast<std::int32_t>(packetSize));
        probe.SetReceiveTimeout(static_cast<std::int32_t>(waitMs));
        // The counters change only here. A ping that did not lead to this call would leave echoes
        // below count and so still give exit status 1.
        probe.SetOnReply([&](TIdComponent&, const TReplyStatus& AStatus) {
            if (verbose) {
                std::printf("way: %s\n", WayName(probe.SocketWay()));
            }
            std::printf("%s from %s: bytes=%d ttl=%u seq=%u time=%u ms\n",
                        AStatus.MessageText.c_str(), AStatus.SourceAddress.c_str(),
                        AStatus.ReceivedBytes, unsigned{AStatus.Ttl}, unsigned{AStatus.Sequence},
                        AStatus.RoundTripMs);
            // Output to a pipe or file is held in a buffer; flushing shows each answer as it
            // comes, not when the program ends.
            std::fflush(stdout);
            if (AStatus.Kind == TReplyKind::rkEcho) {
                ++echoes;
            } else if (AStatus.Kind == TReplyKind::rkTimeout) {
                ++timeouts;
            } else {
                ++others;
            }
        });
        for (long ping = 0; ping < count; ++ping) {
            // The pause lies between pings only: three pings sleep twice. It is added to the time
            // Ping itself took.
            if (ping > 0) {
                SleepOneSecond();
            }
            probe.Ping("Echo", 0);
        }
    } catch (const std::exception& error) {
        // Results already printed must come out before the message on stderr. This path prints no
        // summary, since count would overstate the pings made.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    std::printf("--- %s: %ld sent, %ld echo, %ld timed out, %ld other ---\n", host.c_str(), count,
                echoes, timeouts, others);
    return echoes == count ? 0 : 1;
}
