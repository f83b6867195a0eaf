#!/usr/bin/env bash
# Benchmarks of the probe against a router host in namespaces of its own (needs root):
#   - round trips of the probe beside iputils ping, against a responder that answers after
#     20 ms +- 5 ms (the kernel's own echo replies are off in the router's namespace),
#   - CPU time of one ping: in-process, as a routerkeeper-ping process, as a ping process,
#   - when a ping without answer returns, quiet and under a flood of foreign ICMP.
# Prints Markdown for docs/benchmarks.md.
#
#   bench/probe.sh [BUILD_DIR]      (PAIRS=200 CPU_RUNS=20 TIMEOUTS=3 FLOOD_RATE=25000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pairs=${PAIRS:-200}
cpu_runs=${CPU_RUNS:-20}
timeouts=${TIMEOUTS:-3}
flood_rate=${FLOOD_RATE:-25000}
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

echo "### Time-out: ReceiveTimeout 5000, no answer"
echo
echo "| foreign ICMP during the wait | pings | Ping returned after (median) | later than 5000 ms: median (min - max) | RoundTripMs | probe CPU during the ping: median |"
echo "|---|---|---|---|---|---|"
pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "none"
flood_seconds=$((timeouts * 5 + 3))
ip netns exec "$name-rt" "$build/bench/icmp_flood" --seconds "$flood_seconds" --rate "$flood_rate" >"/tmp/$name.flood" &
flood=$!
sleep 1
pc "$build/bench/probe_bench" timeout --count "$timeouts" --label "flood at $flood_rate packets/s"
wait "$flood" || true
flood=
echo
echo "Flood as sent: $(cat "/tmp/$name.flood")"
rm -f "/tmp/$name.flood"
