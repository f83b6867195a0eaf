#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# The built program, started as a user would start it, in a network namespace of its own with
# only loopback: its router setting names a host that cannot be resolved, so the first check
# (60 s after start) fails and 10 s later the watchdog power-cycles the switch. Standard error
# must carry the activity log's lines as they stand in the list, one line each, in order, with
# the line break of the socket error drawn as a blank, and time stamps in the form LC_TIME asks.
#
#   log_mirror_run.sh PROGRAM
#
# Exit 0 = pass, 1 = fail, 77 = skipped (no root for the namespace, no program).
set -uo pipefail
readonly SKIP=77
[[ $# -eq 1 ]] || { echo "usage: $0 PROGRAM" >&2; exit 2; }
program=$1
[[ -x $program ]] || { echo "SKIP: program not built: $program"; exit $SKIP; }

# Resolving the router's name must not reach any outside resolver: always a namespace of our own.
if [[ -z ${RK_MIRROR_IN_NAMESPACE:-} ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root for a private network namespace"; exit $SKIP; }
    exec unshare --net -- env RK_MIRROR_IN_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/rk-mirror.XXXXXX)
program_pid=
cleanup() {
    local status=$?
    trap - EXIT
    if [[ -n $program_pid ]]; then
        kill -TERM "$program_pid" 2>/dev/null
        wait "$program_pid" 2>/dev/null
    fi
    if ((status != 0)); then
        echo "---- standard error of the program" >&2
        cat -A "$work/stderr" >&2
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/config/routerkeeper" "$work/runtime" "$work/state"
chmod 700 "$work/runtime"
echo 'router = "routerkeeper-test.invalid"' >"$work/config/routerkeeper/routerkeeper.toml"
true_program=$(type -P true)
cat >"$work/switches.toml" <<TOML
[[device]]
id = 1
name = "ROUTERN"
model = "stand-in"
on = ["$true_program"]
off = ["$true_program"]
timeout = 10
TOML

env -i PATH="$PATH" HOME="$work" QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_TIME=de_DE.UTF-8 \
    XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_STATE_HOME="$work/state" \
    ROUTERKEEPER_SWITCHES="$work/switches.toml" "$program" >"$work/stdout" 2>"$work/stderr" &
program_pid=$!

stamp='[0-9]{2}\.[0-9]{2}\.[0-9]{2}( [0-9]{2}:[0-9]{2}:[0-9]{2})?'
log_lines() { grep -E "^$stamp - " "$work/stderr"; }
deadline=$((SECONDS + 100))
until (($(log_lines | wc -l) >= 4)); do
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended"
    ((SECONDS < deadline)) || fail "fewer than four log lines within 100 s"
    sleep 0.5
done
sleep 1 # a fifth line would be a fault

expected=(
    # The resolver's answer depends on the namespace's resolver setup (11001, 11002, ...); the
    # blank after the number is the drawn break.
    ' - General Exception: Socket Error # [0-9]+ .*'
    ' - Router not found, resetting\.\.\.'
    ' - Router turned Off'
    ' - Router turned On'
)
mapfile -t lines < <(log_lines)
((${#lines[@]} == ${#expected[@]})) || fail "expected ${#expected[@]} log lines, got ${#lines[@]}"
for i in "${!expected[@]}"; do
    [[ ${lines[i]} =~ ^$stamp${expected[i]}$ ]] || fail "line $((i + 1)) reads '${lines[i]}'"
done
# The break inside the socket error is drawn, not passed on: no carriage return anywhere.
! grep -q $'\r' "$work/stderr" || fail "a carriage return reached standard error"
echo "PASS: ${#lines[@]} log lines on standard error, one each, in order"
