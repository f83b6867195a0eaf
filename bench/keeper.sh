#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Keeper benchmark: what the running keeper costs, each figure beside an idle Qt window (bench's
# minimal_window) measured the same way in the same run.
#
#   sudo bench/keeper.sh [SECONDS] [BUILD_DIR]     default: 600 s, build
#
# 1. Time from start to the window shown: each program starts alone on its own virtual display
#    (Xvfb), five times, alternating; "shown" is the first top-level window in the map state
#    IsViewable, polled with xwininfo (a few ms of polling granularity).
# 2. A run of SECONDS with both programs side by side in a namespace lab whose router answers:
#    CPU time (/proc/PID/task/*/schedstat), wake-ups (voluntary + involuntary context switches over all
#    threads), resident memory (VmRSS at the end, VmHWM peak).
# The results are printed and written into the "Keeper" section of docs/benchmarks.md.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-600}
build=${2:-build}
keeper=$PWD/$build/app/routerkeeper
minimal=$PWD/$build/bench/minimal_window
readonly rounds=5

[[ $(id -u) -eq 0 ]] || { echo "keeper.sh: run as root (it builds a namespace lab)" >&2; exit 1; }
for program in "$keeper" "$minimal"; do
    [[ -x $program ]] || { echo "keeper.sh: $program is not built" >&2; exit 1; }
done
for tool in Xvfb xwininfo xdpyinfo ip; do
    command -v "$tool" >/dev/null || { echo "keeper.sh: $tool missing (scripts/setup --demo)" >&2; exit 1; }
done

lab=rkbench$$
pc=$lab-pc rt=$lab-rt
work=$(mktemp -d /tmp/rk-bench.XXXXXX)
pids=()

cleanup() {
    local status=$?
    trap - EXIT
    trap '' INT TERM HUP # a second Ctrl+C must not cut the clean-up short
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    scripts/lab down "$lab"
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

scripts/lab up "$lab"
mkdir -p "$work/state" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$work/switches.toml" <<TOML
[[device]]
id = 1
name = "ROUTERN"
model = "simulated router"
on  = ["$PWD/scripts/demo-power", "$lab", "on", "$work/switch.log"]
off = ["$PWD/scripts/demo-power", "$lab", "off", "$work/switch.log"]
timeout = 10
TOML

free_display() {
    local number=$1
    while [[ -e /tmp/.X$number-lock || -e /tmp/.X11-unix/X$number ]]; do number=$((number + 1)); done
    echo "$number"
}
start_xvfb() { # NUMBER
    Xvfb ":$1" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do DISPLAY=:$1 xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.05; done
    echo "keeper.sh: Xvfb :$1 did not start" >&2
    exit 1
}
keeper_display=$(free_display 90)
start_xvfb "$keeper_display"
minimal_display=$(free_display $((keeper_display + 1)))
start_xvfb "$minimal_display"

window_shown() { # DISPLAY_NUMBER
    local id
    # Qt's helper windows (selection owner, client leader) are tiny and never mapped: skip them.
    for id in $(DISPLAY=:$1 xwininfo -root -children 2>/dev/null | awk '$1 ~ /^0x/ && match($0, /[0-9]+x[0-9]+\+/) {
            split(substr($0, RSTART, RLENGTH - 1), size, "x"); if (size[1] > 3 && size[2] > 3) print $1 }'); do
        DISPLAY=:$1 xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
    done
    return 1
}

launch() { # DISPLAY_NUMBER PROGRAM -> PID in $launched
    ip netns exec "$pc" env DISPLAY=":$1" QT_QPA_PLATFORM=xcb \
        ROUTERKEEPER_SWITCHES="$work/switches.toml" XDG_STATE_HOME="$work/state" \
        XDG_RUNTIME_DIR="$work/runtime" "$2" >>"$work/programs.log" 2>&1 &
    launched=$!
    pids+=("$launched")
}

stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

time_to_window_ms() { # DISPLAY_NUMBER PROGRAM
    local start now
    start=$EPOCHREALTIME
    launch "$1" "$2"
    for _ in $(seq 3000); do # at most about 30 s
        if window_shown "$1"; then
            now=$EPOCHREALTIME
            stop "$launched"
            awk -v a="$start" -v b="$now" 'BEGIN { printf "%.0f", (b - a) * 1000 }'
            return 0
        fi
        sleep 0.005
    done
    stop "$launched"
    echo "keeper.sh: no window from $2 within 30 s; its output:" >&2
    tail -n 20 "$work/programs.log" >&2
    exit 1
}

median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "keeper.sh: start-up, $rounds rounds each"
keeper_starts=() minimal_starts=()
for round in $(seq "$rounds"); do
    minimal_starts+=("$(time_to_window_ms "$minimal_display" "$minimal")")
    keeper_starts+=("$(time_to_window_ms "$keeper_display" "$keeper")")
    echo "  round $round: keeper ${keeper_starts[-1]} ms, minimal window ${minimal_starts[-1]} ms"
done

cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ n += $1 } END { printf "%.0f", n }'; } # time on CPU, all threads
context_switches() {
    cat /proc/"$1"/task/*/status | awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n }'
}
memory_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

echo "keeper.sh: side-by-side run of $duration s"
launch "$keeper_display" "$keeper"
keeper_pid=$launched
launch "$minimal_display" "$minimal"
minimal_pid=$launched
sleep 5 # past start-up, so the run measures the steady state
# Echo requests that reached the router, from its own ICMP counters: the checks of the run.
router_echoes() {
    ip netns exec "$rt" awk '/^Icmp:/ { if (!header) { for (i = 1; i <= NF; i++) if ($i == "InEchos") col = i; header = 1 } else print $col }' /proc/net/snmp
}
echoes_before=$(router_echoes)
declare -A before
for who in keeper minimal; do
    pid_var=${who}_pid
    before[$who.cpu]=$(cpu_ns "${!pid_var}")
    before[$who.ctx]=$(context_switches "${!pid_var}")
done
sleep "$duration"
checks=$(($(router_echoes) - echoes_before))
declare -A result
for who in keeper minimal; do
    pid_var=${who}_pid
    pid=${!pid_var}
    [[ -d /proc/$pid ]] || { echo "keeper.sh: the $who program ended during the run" >&2; exit 1; }
    result[$who.cpu_ms]=$(awk -v a="${before[$who.cpu]}" -v b="$(cpu_ns "$pid")" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
    result[$who.ctx]=$(( $(context_switches "$pid") - ${before[$who.ctx]} ))
    result[$who.rss]=$(memory_kb "$pid" VmRSS)
    result[$who.hwm]=$(memory_kb "$pid" VmHWM)
done
switch_commands=$(grep -c . "$work/switch.log" 2>/dev/null || true)
per_minute() { awk -v n="$1" -v s="$duration" 'BEGIN { printf "%.1f", n * 60 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

keeper_start=$(echo "${keeper_starts[*]}" | median)
minimal_start=$(echo "${minimal_starts[*]}" | median)
section=$work/section.md
{
    echo "## Keeper"
    echo
    echo "\`sudo bench/keeper.sh $duration\` on $(date -u +%Y-%m-%d), $(nproc) CPUs ($(uname -r)),"
    echo "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)."
    echo "Both programs on their own Xvfb display, in the lab's PC namespace, router answering;"
    echo "checks (echo requests at the router) during the run: $checks (one a minute expected);"
    echo "switch commands during the run: ${switch_commands:-0} (expected none: any means the router did not answer)."
    echo
    echo "| Measure | routerkeeper | minimal Qt window | ratio |"
    echo "|---|---:|---:|---:|"
    echo "| start to window shown, median of $rounds (ms) | $keeper_start | $minimal_start | $(ratio "$keeper_start" "$minimal_start") |"
    echo "| CPU time over ${duration} s (ms) | ${result[keeper.cpu_ms]} | ${result[minimal.cpu_ms]} | $(ratio "${result[keeper.cpu_ms]}" "${result[minimal.cpu_ms]}") |"
    echo "| wake-ups (context switches) per minute | $(per_minute "${result[keeper.ctx]}") | $(per_minute "${result[minimal.ctx]}") | $(ratio "${result[keeper.ctx]}" "${result[minimal.ctx]}") |"
    echo "| resident memory at the end, VmRSS (KiB) | ${result[keeper.rss]} | ${result[minimal.rss]} | $(ratio "${result[keeper.rss]}" "${result[minimal.rss]}") |"
    echo "| peak resident memory, VmHWM (KiB) | ${result[keeper.hwm]} | ${result[minimal.hwm]} | $(ratio "${result[keeper.hwm]}" "${result[minimal.hwm]}") |"
    echo
    echo "Start-up rounds (ms): keeper ${keeper_starts[*]}; minimal window ${minimal_starts[*]}."
    echo
} >"$section"
cat "$section"

# Replace only the Keeper section, so other sections of the file stay as they are.
doc=docs/benchmarks.md
mkdir -p docs
[[ -f $doc ]] || printf '# Benchmarks\n\n' >"$doc"
awk -v section="$section" '
    /^## / { skipping = ($0 == "## Keeper") }
    /^## Keeper$/ && !done { while ((getline line < section) > 0) print line; done = 1; next }
    !skipping { print }
    END { if (!done) { while ((getline line < section) > 0) print line } }
' "$doc" >"$work/benchmarks.md"
cp "$work/benchmarks.md" "$doc"
echo "keeper.sh: wrote the Keeper section of $doc"
