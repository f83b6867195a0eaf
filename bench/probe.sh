#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Benchmarks of the probe against a router host in namespaces of its own (needs root):
#   - round trips of the probe beside iputils ping, against a responder that answers after
#     20 ms +- 5 ms (the kernel's own echo replies are off in the router's namespace),
#   - CPU time of one ping: in-process, as a routerkeeper-ping process, as a ping process,
#   - round trip and CPU of one check on each way of the socket layer (raw socket, ICMP datagram
#     socket, routerkeeper-raw-socket) and of one ping process, check by check in turn, against
#     a responder that answers after WAYS_DELAY_MS,
#   - when a ping without answer returns, quiet and under floods of foreign ICMP (echo replies,
#     echo requests, stray types), with the socket filter and without it, and on the ICMP
#     datagram way,
#   - CPU time of an unanswered routerkeeper-ping -c 1 -W 5000 beside ping -c 1 -W 5 under
#     the same floods.
# Prints Markdown for docs/benchmarks.md.
#
#   bench/probe.sh [BUILD_DIR]      (PAIRS=200 CPU_RUNS=20 WAYS_ROUNDS=30 WAYS_CHECKS=20
#                                    WAYS_DELAY_MS=1 TIMEOUTS=5 FLOOD_CPU_RUNS=3 FLOOD_RATE=25000)
#
# The defaults take about 8 minutes; every wait without answer is 5 s, so TIMEOUTS and
# FLOOD_CPU_RUNS weigh most.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pairs=${PAIRS:-200}
cpu_runs=${CPU_RUNS:-20}
timeouts=${TIMEOUTS:-5}
flood_cpu_runs=${FLOOD_CPU_RUNS:-3}
flood_rate=${FLOOD_RATE:-25000}
ways_rounds=${WAYS_ROUNDS:-30}
ways_checks=${WAYS_CHECKS:-20}
ways_delay=${WAYS_DELAY_MS:-1}
lab=$root/scripts/lab
name=rknetb$$
responder=
flood=

[[ $(id -u) -eq 0 ]] || { echo "probe.sh: run as root (it makes network namespaces)" >&2; exit 1; }
for program in probe_bench echo_responder icmp_flood; do
    [[ -x $build/bench/$program ]] || { echo "probe.sh: build $program first" >&2; exit 1; }
done

cleanup() {
    [[ -n $responder ]] && kill "$responder" 2>/dev/null || true
    [[ -n $flood ]] && kill "$flood" 2>/dev/null || true
    wait 2>/dev/null || true
    "$lab" down "$name"
}
trap cleanup EXIT

pc() { ip netns exec "$name-pc" "$@"; }
rt() { ip netns exec "$name-rt" "$@"; }
# The PC's range of groups that may open ICMP datagram sockets: open (as systemd's default on
# Debian sets it) only while the datagram way is measured, so that elsewhere the probe and ping
# take the raw socket they took before.
datagrams() {
    case $1 in
    on) pc sysctl -qw net.ipv4.ping_group_range="0 2147483647" ;;
    off) pc sysctl -qw net.ipv4.ping_group_range="1 0" ;;
    esac
}

"$lab" up "$name" >/dev/null
rt sysctl -qw net.ipv4.icmp_echo_ignore_all=1
ip netns exec "$name-rt" "$build/bench/echo_responder" --seconds 900 --delay-ms 20 --jitter-ms 5 \
    --same-delay-for 2 &
responder=$!
sleep 0.5

echo "### Round trip against a responder that waits 20 ms +- 5 ms (one delay per probe/ping pair)"
echo
pc "$build/bench/probe_bench" rtt --count "$pairs"
echo
echo "### CPU time of one ping (user + system)"
echo
pc "$build/bench/probe_bench" cpu --count "$cpu_runs" --tool "$build/net/tools/routerkeeper-ping"
echo
kill "$responder"
wait "$responder" 2>/dev/null || true
responder=

# Every tool meets the same delay; a responder without jitter leaves the tools' own overhead.
ip netns exec "$name-rt" "$build/bench/echo_responder" --seconds 600 --delay-ms "$ways_delay" \
    --jitter-ms 0 --max-replies $((ways_rounds * (4 * ways_checks + 3) + 10)) &
responder=$!
sleep 0.5
echo "### The three ways and iputils ping, check by check, against a responder that waits $ways_delay ms"
echo
datagrams on
pc "$build/bench/probe_bench" ways --rounds "$ways_rounds" --count "$ways_checks"
datagrams off
echo
kill "$responder"
wait "$responder" 2>/dev/null || true
responder=

tool=$build/net/tools/routerkeeper-ping
flood_log=/tmp/$name.flood
: >"$flood_log"

echo "### Time-out: ReceiveTimeout 5000, no answer"
echo
echo "| foreign ICMP during the wait | way | socket filter | pings | Ping returned after (median) | Ping later than 5000 ms: median (min - max) | wait later than its deadline: median (min - max) | RoundTripMs | datagrams the probe received: median (max) | wake-ups of the wait: median (max) | probe CPU during the ping: median |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "none"
pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "none" --unfiltered
datagrams on
pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "none" --way datagram
datagrams off
timeout_rows=$(mktemp)
cpu_rows=$(mktemp)
for kind in replies requests strays; do
    unfiltered_runs=0
    [[ $kind == replies ]] && unfiltered_runs=$timeouts
    flood_seconds=$(((3 * timeouts + unfiltered_runs + 2 * flood_cpu_runs) * 6 + 4))
    ip netns exec "$name-rt" "$build/bench/icmp_flood" --seconds "$flood_seconds" --rate "$flood_rate" \
        --kind "$kind" >>"$flood_log" &
    flood=$!
    sleep 1
    label="$flood_rate foreign echo ${kind}/s"
    [[ $kind == strays ]] && label="$flood_rate stray packets/s (types 9, 4, 3, 11)"
    pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "$label" >>"$timeout_rows"
    if ((unfiltered_runs > 0)); then
        pc "$build/bench/probe_bench" timeout --count "$unfiltered_runs" --label "$label" \
            --unfiltered >>"$timeout_rows"
    fi
    datagrams on
    pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "$label" --way datagram \
        >>"$timeout_rows"
    # Without the filter the datagram socket holds what the kernel's demultiplexing alone lets in.
    pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "$label" --unfiltered \
        >>"$timeout_rows"
    datagrams off
    pc "$build/bench/probe_bench" floodcpu --count "$flood_cpu_runs" --tool "$tool" \
        --label "$label" >>"$cpu_rows"
    kill "$flood" 2>/dev/null || true
    wait "$flood" 2>/dev/null || true
    flood=
done
cat "$timeout_rows"
echo
echo "### CPU time of an unanswered ping as a process, side by side under the same flood"
echo
echo "| foreign ICMP during the wait | runs | routerkeeper-ping -c 1 -W 5000 (median, min-max) | ping -c 1 -W 5 -s 504 (median, min-max) | routerkeeper-ping / ping |"
echo "|---|---|---|---|---|"
cat "$cpu_rows"
rm -f "$timeout_rows" "$cpu_rows"
echo
echo "Floods as sent:"
echo
sed 's/^/- /' "$flood_log"
rm -f "$flood_log"
