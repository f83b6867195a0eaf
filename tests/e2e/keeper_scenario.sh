#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# The keeper, end to end, with real parts only: the built program runs in the "PC" namespace of
# a private lab, pings the simulated router (192.168.0.9, which exists only inside the lab) and
# drives a switch file whose ROUTERN device cuts and restores the router's link. It is judged
# from outside: the echo requests that reach the router, the answers that reach the PC, and the
# switch commands with the times they came.
#
#   keeper_scenario.sh PROGRAM ICMP_RECORDER SOURCE_DIR LATE_ANSWER
#
# Scenario (about five minutes): two answered checks 60 s apart, the second answered 1.5 s late
# with a foreign 576-byte ICMP error (longer than the probe's reply buffer) reaching the PC
# before the answer, which must not fail the check; the router stops answering
# echo requests; the next check times out and 10 s after it began the switch goes off, off
# (+0.5 s), on (+2.5 s), on (+3 s); the link is up again; 100 s later a check gets an answer and
# no further power-cycle follows.
#
# Beside it, in a second lab of its own, a keeper set to wait for two misses in a row
# (misses = 2, its switch file named by its settings, an event program and a session bus of its
# own): its router never answers, so its first check only counts a miss, its second one power-
# cycles (about 140 s after start), the event program runs and a desktop notification is sent;
# the router answers after the power-on and the keeper reports that too. It runs while the first
# keeper's scenario does and is judged at its end, so it adds only a few seconds.
# Exit 0 = pass, 1 = fail, 77 = skipped (not root, no program).
set -uo pipefail

readonly SKIP=77
readonly ROUTER=192.168.0.9 PC=192.168.0.1
readonly HARD_LIMIT_S=620 # the whole scenario; CTest's own time-out is larger still
readonly FIRST_SEQUENCE=3489
readonly DATAGRAM_BYTES=532 OUTGOING_TTL=128

[[ $# -eq 4 ]] || { echo "usage: $0 PROGRAM ICMP_RECORDER SOURCE_DIR LATE_ANSWER" >&2; exit 2; }
program=$1 recorder=$2 source=$3 late_answer=$4
readonly LATE_ANSWER_MS=1500

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root to build the namespace lab"
    exit $SKIP
fi
if [[ ! -x $program ]]; then
    echo "SKIP: program not built: $program"
    exit $SKIP
fi
for tool in ip sysctl awk ping ps dbus-daemon dbus-monitor; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit $SKIP; }
done
[[ -x $recorder ]] || { echo "FAIL: recorder not built: $recorder" >&2; exit 1; }
[[ -x $late_answer ]] || { echo "FAIL: late_answer not built: $late_answer" >&2; exit 1; }

lab=rke2e$$
pc=$lab-pc rt=$lab-rt
lab2=rke2m$$
pc2=$lab2-pc rt2=$lab2-rt
work=$(mktemp -d /tmp/rk-e2e.XXXXXX)
commands=$work/switch-commands.log
router_log=$work/router-icmp.log
pc_log=$work/pc-icmp.log
background=()
program_pid=

say() { printf '[%5ds] %s\n' "$SECONDS" "$*"; }

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

show_file() {
    [[ -s $2 ]] || return 0
    echo "---- $1 ($2)" >&2
    tail -n 40 "$2" >&2
}

cleanup() {
    local status=$?
    trap - EXIT
    trap '' INT TERM HUP # a second Ctrl+C must not cut the clean-up short
    for pid in "${background[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${background[@]}"; do wait "$pid" 2>/dev/null; done
    "$source/scripts/lab" down "$lab" 2>/dev/null
    "$source/scripts/lab" down "$lab2" 2>/dev/null
    if ((status != 0)); then
        show_file "program output" "$work/program.log"
        show_file "two-miss keeper output" "$work/misses/program.log"
        show_file "two-miss keeper switch commands" "$work/misses/commands.log"
        show_file "two-miss keeper events" "$work/misses/events.log"
        show_file "two-miss keeper notifications" "$work/misses/notifications.log"
        show_file "switch commands" "$commands"
        show_file "echo messages seen by the router" "$router_log"
        show_file "echo messages seen by the PC" "$pc_log"
        for side in router pc; do
            grep -qv '^icmp_recorder: listening$' "$work/$side-recorder.err" 2>/dev/null &&
                show_file "$side recorder errors" "$work/$side-recorder.err"
        done
        show_file "switch file" "$work/switches.toml"
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'fail "interrupted"' INT TERM HUP

# ---- small helpers over the logs ---------------------------------------------------------

# Fields of the recorder's lines (t= type= src= dst= len= ttl= id= seq= data=) as columns:
# time seq len ttl src dst data id
echo_messages() { # LOG TYPE
    awk -v type="$2" '{
        delete f
        for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
        if (f["type"] == type) print f["t"], f["seq"], f["len"], f["ttl"], f["src"], f["dst"], f["data"], f["id"]
    }' "$1"
}
requests() { echo_messages "$router_log" 8; }
request_count() { requests | wc -l; }
request_field() { requests | awk -v n="$1" -v c="$2" 'NR == n { print $c }'; }
reply_time() { # SEQUENCE -> time of the router's answer as seen by the PC, if any
    echo_messages "$pc_log" 0 | awk -v seq="$1" -v id="$keeper_id" -v src="$ROUTER" \
        '$2 == seq && $8 == id && $5 == src { print $1; exit }'
}
command_count() { [[ -f $commands ]] && wc -l <"$commands" || echo 0; }
command_field() { awk -v n="$1" -v c="$2" 'NR == n { print $c }' "$commands"; }

seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

expect_between() { # WHAT VALUE LOW HIGH
    awk -v v="$2" -v lo="$3" -v hi="$4" 'BEGIN { exit !(v >= lo && v <= hi) }' ||
        fail "$1: $2 s, expected between $3 and $4 s"
    say "ok: $1 = $2 s (allowed $3..$4)"
}

program_alive() { # a zombie left by an ended program counts as ended
    [[ -n $program_pid ]] || return 1
    local state
    state=$(ps -o stat= -p "$program_pid" 2>/dev/null) || return 1
    [[ $state != Z* ]]
}

wait_until() { # WHAT SECONDS CONDITION...
    local what=$1 limit=$(($SECONDS + $2))
    shift 2
    until "$@"; do
        if [[ -n $program_pid ]] && ! program_alive; then
            fail "the program ended while waiting for $what"
        fi
        ((SECONDS < limit)) || fail "no $what within the expected time"
        ((SECONDS < HARD_LIMIT_S)) || fail "scenario exceeded ${HARD_LIMIT_S}s while waiting for $what"
        sleep 0.2
    done
}

have_requests() { (($(request_count) >= $1)); }
have_commands() { (($(command_count) >= $1)); }
has_reply() { [[ -n $(reply_time "$1") ]]; }
recorder_ready() { grep -q listening "$1" 2>/dev/null; }

check_request() { # N EXPECTED_SEQUENCE
    local n=$1 seq
    seq=$(request_field "$n" 2)
    [[ $seq == "$2" ]] || fail "request $n carries sequence $seq, expected $2 (least significant byte first)"
    [[ $(request_field "$n" 8) == "$keeper_id" ]] ||
        fail "request $n carries identifier $(request_field "$n" 8), expected the program's PID $program_pid & 0xffff = $keeper_id"
    [[ $(request_field "$n" 3) == "$DATAGRAM_BYTES" ]] ||
        fail "request $n is $(request_field "$n" 3) bytes long, expected an IP datagram of $DATAGRAM_BYTES"
    [[ $(request_field "$n" 4) == "$OUTGOING_TTL" ]] ||
        fail "request $n left with TTL $(request_field "$n" 4), expected $OUTGOING_TTL"
    [[ $(request_field "$n" 5) == "$PC" && $(request_field "$n" 6) == "$ROUTER" ]] ||
        fail "request $n went $(request_field "$n" 5) -> $(request_field "$n" 6), expected $PC -> $ROUTER"
    [[ $(request_field "$n" 7) == Echo ]] || fail "request $n carries '$(request_field "$n" 7)', expected Echo"
    say "ok: request $n: sequence $seq, id $keeper_id, $DATAGRAM_BYTES bytes, TTL $OUTGOING_TTL"
}

# ---- the lab -----------------------------------------------------------------------------

say "building lab $lab (router $ROUTER)"
"$source/scripts/lab" up "$lab" "$ROUTER" || fail "could not build the namespace lab"
ip netns exec "$pc" ping -q -c 1 -W 2 "$ROUTER" >/dev/null ||
    fail "the lab's router does not answer a plain ping: the lab itself is broken"

ip netns exec "$rt" "$recorder" $HARD_LIMIT_S >"$router_log" 2>"$work/router-recorder.err" &
background+=($!)
ip netns exec "$pc" "$recorder" $HARD_LIMIT_S >"$pc_log" 2>"$work/pc-recorder.err" &
background+=($!)
wait_until "recorder in the router namespace" 10 recorder_ready "$work/router-recorder.err"
wait_until "recorder in the PC namespace" 10 recorder_ready "$work/pc-recorder.err"

toml_string() { # a TOML basic string
    local text=${1//\\/\\\\}
    printf '"%s"' "${text//\"/\\\"}"
}
power_script=$source/tests/e2e/lab_power_switch.sh
{
    echo '[[device]]'
    echo 'id = 1'
    echo 'name = "ROUTERN"'
    echo 'model = "simulated router"'
    for state in on off; do
        printf '%s = [%s, %s, %s, %s, "%s"]\n' "$state" "$(toml_string "$(command -v bash)")" \
            "$(toml_string "$power_script")" "$(toml_string "$commands")" \
            "$(toml_string "$rt")" "$state"
    done
    echo 'timeout = 10'
} >"$work/switches.toml"
mkdir -p "$work/state" "$work/runtime"
chmod 700 "$work/runtime"

# ---- the program -------------------------------------------------------------------------

say "starting $program in $pc"
started_at=$EPOCHREALTIME
ip netns exec "$pc" env QT_QPA_PLATFORM=offscreen \
    ROUTERKEEPER_SWITCHES="$work/switches.toml" XDG_STATE_HOME="$work/state" \
    XDG_RUNTIME_DIR="$work/runtime" "$program" >"$work/program.log" 2>&1 &
program_pid=$!
background+=("$program_pid")
keeper_id=$((program_pid & 0xffff))
sleep 1
program_alive || fail "the program ended at once"
# ip netns exec hands its process over to the program; make sure the PID is the program's.
[[ $(readlink "/proc/$program_pid/exe") == "$(readlink -f "$program")" ]] ||
    fail "PID $program_pid is $(readlink "/proc/$program_pid/exe"), not the program"

# ---- the two-miss keeper, in its own lab, started now and judged at the end ------------------

misses_dir=$work/misses
mkdir -p "$misses_dir/state" "$misses_dir/runtime"
chmod 700 "$misses_dir/runtime"
misses_commands=$misses_dir/commands.log
"$source/scripts/lab" up "$lab2" "$ROUTER" || fail "could not build the second lab"
# Its router is up but never answers an echo request until the switch powers it on again.
"$source/scripts/lab" fault "$lab2" || fail "could not make the second router silent"
{
    echo '[[device]]'
    echo 'id = 1'
    echo 'name = "ROUTERN"'
    for state in on off; do
        printf '%s = [%s, %s, %s, %s, "%s"]\n' "$state" "$(toml_string "$(command -v bash)")" \
            "$(toml_string "$power_script")" "$(toml_string "$misses_commands")" \
            "$(toml_string "$rt2")" "$state"
    done
    echo 'timeout = 10'
} >"$misses_dir/switches.toml"
cat >"$misses_dir/on-event.sh" <<'SCRIPT'
#!/usr/bin/env bash
# argv: the events file, then the event's name appended by the keeper
echo "$EPOCHREALTIME ${*: -1} $ROUTERKEEPER_EVENT $ROUTERKEEPER_ROUTER" >>"$1"
SCRIPT
{
    echo '# a keeper of one router among several'
    echo 'misses = 2'
    echo "switches = $(toml_string "$misses_dir/switches.toml")"
    printf 'on_event = [%s, %s, %s]\n' "$(toml_string "$(command -v bash)")" \
        "$(toml_string "$misses_dir/on-event.sh")" "$(toml_string "$misses_dir/events.log")"
} >"$misses_dir/routerkeeper.toml"

# A session bus of its own; the notification is judged by what reaches the bus.
bus=unix:path=$misses_dir/bus
dbus-daemon --session --nofork --nopidfile --address="$bus" 2>"$misses_dir/bus.err" &
background+=($!)
wait_until "the second keeper's session bus" 10 test -S "$misses_dir/bus"
dbus-monitor --address "$bus" "type='method_call',interface='org.freedesktop.Notifications'" \
    >"$misses_dir/notifications.log" 2>&1 &
background+=($!)

say "starting the two-miss keeper in $pc2"
misses_started_at=$EPOCHREALTIME
ip netns exec "$pc2" env -u ROUTERKEEPER_SWITCHES QT_QPA_PLATFORM=offscreen \
    ROUTERKEEPER_SETTINGS="$misses_dir/routerkeeper.toml" XDG_STATE_HOME="$misses_dir/state" \
    XDG_RUNTIME_DIR="$misses_dir/runtime" DBUS_SESSION_BUS_ADDRESS="$bus" \
    "$program" >"$misses_dir/program.log" 2>&1 &
misses_pid=$!
background+=("$misses_pid")

# Checked once the first keeper's scenario is over (about 300 s later).
judge_two_miss_keeper() {
    local log=$misses_dir/program.log
    [[ -z $(ps -o stat= -p "$misses_pid" 2>/dev/null | grep -v '^Z') ]] &&
        fail "the two-miss keeper ended"
    (($(wc -l <"$misses_commands") == 4)) ||
        fail "the two-miss keeper sent $(wc -l <"$misses_commands") switch commands, expected 4"
    [[ $(awk '{ printf "%s ", $2 }' "$misses_commands") == "off off on on " ]] ||
        fail "the two-miss keeper's switch commands: $(awk '{ printf "%s ", $2 }' "$misses_commands")"
    # First check at about 60 s: a miss only; the next one 60 s after that miss was counted
    # (70 s), and its watchdog 10 s later: the first switch-off about 140 s after start.
    expect_between "two-miss keeper: start -> first off" \
        "$(seconds_between "$misses_started_at" "$(awk 'NR == 1 { print $1 }' "$misses_commands")")" \
        139 152
    # The log, in order: miss, the line with the misses left, miss, power-cycle, recovery.
    local order
    order=$(grep -n -e ' - No answer from ' -e ' - 1 more missed check before the router is power-cycled$' \
        -e ' - Router not found, resetting\.\.\.$' -e ' - Router found RT = ' "$log" |
        sed -E 's/^[0-9]+:.* - (No answer|1 more missed check|Router not found|Router found).*/\1/' |
        paste -sd '|')
    [[ $order == "No answer|1 more missed check|No answer|Router not found|Router found" ]] ||
        fail "the two-miss keeper's log reads $order"
    # The event program ran for the power-cycle and for the recovery, with the router's address.
    local events
    events=$(awk '{ printf "%s %s %s;", $2, $3, $4 }' "$misses_dir/events.log" 2>/dev/null)
    [[ $events == "power-cycle power-cycle $ROUTER;recovered recovered $ROUTER;" ]] ||
        fail "the event program saw: ${events:-nothing}"
    expect_between "two-miss keeper: first off -> power-cycle event" \
        "$(seconds_between "$(awk 'NR == 1 { print $1 }' "$misses_commands")" \
            "$(awk 'NR == 1 { print $1 }' "$misses_dir/events.log")")" -1 1
    grep -q 'member=Notify' "$misses_dir/notifications.log" ||
        fail "no notification reached the session bus"
    grep -q 'string "Router power-cycled"' "$misses_dir/notifications.log" ||
        fail "no power-cycle notification reached the session bus"
    grep -q 'string "Router answers again"' "$misses_dir/notifications.log" ||
        fail "no recovery notification reached the session bus"
    say "ok: two-miss keeper: one miss counted, the second power-cycled, event program run, notified"
}

# ---- answered checks, once a minute --------------------------------------------------------

wait_until "first check (due 60 s after start)" 85 have_requests 1
check_request 1 $FIRST_SEQUENCE
# The program's own start-up (Qt, the switch file) delays the first check a little.
expect_between "start -> first check" "$(seconds_between "$started_at" "$(request_field 1 1)")" 59.5 70
wait_until "answer to the first check" 6 has_reply $FIRST_SEQUENCE

# ---- a late answer behind a foreign ICMP error longer than the probe's buffer ------------------

say "router answers the next check ${LATE_ANSWER_MS} ms late, after a foreign 576-byte ICMP error"
ip netns exec "$rt" sysctl -qw net.ipv4.icmp_echo_ignore_all=1 || fail "could not slow the router"
ip netns exec "$rt" "$late_answer" 75 $LATE_ANSWER_MS 2>"$work/late-answer.err" &
background+=($!)
wait_until "late answerer in the router namespace" 10 recorder_ready "$work/late-answer.err"

wait_until "second check" 70 have_requests 2
check_request 2 $((FIRST_SEQUENCE + 1))
expect_between "first -> second check" \
    "$(seconds_between "$(request_field 1 1)" "$(request_field 2 1)")" 59.5 62
wait_until "answer to the second check" 6 has_reply $((FIRST_SEQUENCE + 1))
grep -q "576-byte foreign report" "$work/late-answer.err" || fail "the foreign ICMP error was not sent"
# A check that failed would power-cycle 10 s after it began: wait past that.
sleep "$(awk -v c="$(request_field 2 1)" -v now="$EPOCHREALTIME" 'BEGIN { s = c + 11.5 - now; print (s > 0 ? s : 0) }')"
(($(command_count) == 0)) || fail "the switch was used although the router answered: $(cat "$commands")"
say "ok: no power-cycle after the late answer"

# ---- the router stops answering ------------------------------------------------------------

# The late answerer is gone after its one answer; the kernel still ignores echo requests.
say "router stops answering echo requests"
ip netns exec "$rt" sysctl -qw net.ipv4.icmp_echo_ignore_all=1 || fail "could not inject the fault"

wait_until "third check" 70 have_requests 3
check_request 3 $((FIRST_SEQUENCE + 2))
failed_check=$(request_field 3 1)
# The check timer starts again when the late answer comes.
expect_between "second -> third check" "$(seconds_between "$(request_field 2 1)" "$failed_check")" 60.9 63.6

wait_until "four switch commands after the failed check" 25 have_commands 4
sleep 1 # a fifth command would be a fault too
(($(command_count) == 4)) || fail "expected 4 switch commands, got: $(tr '\n' ' ' <"$commands")"
[[ "$(command_field 1 2) $(command_field 2 2) $(command_field 3 2) $(command_field 4 2)" == "off off on on" ]] ||
    fail "expected the switch commands off off on on, got: $(awk '{ printf "%s ", $2 }' "$commands")"
[[ -z $(reply_time $((FIRST_SEQUENCE + 2))) ]] || fail "the failed check got an answer: the fault did not take"

first_off=$(command_field 1 1)
expect_between "failed check -> first off" "$(seconds_between "$failed_check" "$first_off")" 9.6 10.8
expect_between "first off -> second off" "$(seconds_between "$first_off" "$(command_field 2 1)")" 0.45 1.0
expect_between "first off -> first on" "$(seconds_between "$first_off" "$(command_field 3 1)")" 2.45 3.2
expect_between "first off -> second on" "$(seconds_between "$first_off" "$(command_field 4 1)")" 2.95 3.8
second_on=$(command_field 4 1)

ip -n "$rt" link show eth0 | grep -q 'state UP' || fail "the router's link is not up after the power-cycle"
[[ $(ip netns exec "$rt" sysctl -n net.ipv4.icmp_echo_ignore_all) == 0 ]] ||
    fail "the router still ignores echo requests after the power-cycle"
(($(request_count) == 3)) || fail "a check ran during the power-cycle"
say "ok: router link up and answering again"

# ---- recovery ------------------------------------------------------------------------------

wait_until "check after the power-cycle (due 100 s after it)" 110 have_requests 4
check_request 4 $((FIRST_SEQUENCE + 3))
expect_between "second on -> next check" "$(seconds_between "$second_on" "$(request_field 4 1)")" 99.5 102.5
wait_until "answer to the check after the power-cycle" 6 has_reply $((FIRST_SEQUENCE + 3))

# The good answer disarmed the watchdog: 10 s after that check no new power-cycle may start.
sleep 12
(($(command_count) == 4)) || fail "a power-cycle followed the answered check: $(tr '\n' ' ' <"$commands")"
(($(request_count) == 4)) || fail "unexpected extra echo requests: $(request_count) in all"
program_alive || fail "the program ended"
wait_until "the two-miss keeper's recovery event" 30 \
    grep -q recovered "$misses_dir/events.log"
judge_two_miss_keeper
say "PASS: checks, time-out, power-cycle and recovery as expected; two misses before a power-cycle"
