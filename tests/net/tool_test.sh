#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# routerkeeper-ping as a user runs it: usage, loopback echoes, a time-out, and the errors that
# only a real process shows (no right to raw sockets, a name that does not exist). Every ping goes
# to loopback of a namespace of its own.
set -uo pipefail
tool=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() { # check NAME EXPECTED_STATUS ACTUAL_STATUS
    if [[ $2 != "$3" ]]; then
        echo "FAIL $1: exit status $3, expected $2" >&2
        failures=$((failures + 1))
    fi
}
contains() { # contains NAME FILE TEXT
    if ! grep -qF -- "$3" "$2"; then
        echo "FAIL $1: '$3' not in:" >&2
        cat "$2" >&2
        failures=$((failures + 1))
    fi
}
same() { # same NAME FILE EXPECTED_BYTES
    if ! cmp -s "$2" <(printf '%b' "$3"); then
        echo "FAIL $1: got" >&2
        od -c "$2" >&2
        failures=$((failures + 1))
    fi
}

"$tool" --help >"$work/out" 2>&1
check help 0 $?
contains help "$work/out" "Usage: routerkeeper-ping [-6] [-v] [-c COUNT] [-s PACKETSIZE] [-W MILLISECONDS] HOST"

for args in "-c 1001 127.0.0.1" "-c 0 127.0.0.1" "-s 11 127.0.0.1" "-s 65516 127.0.0.1" \
    "-W -1 127.0.0.1" "-c x 127.0.0.1" "" "127.0.0.1 127.0.0.2" "-q 127.0.0.1"; do
    # shellcheck disable=SC2086
    "$tool" $args >"$work/out" 2>&1
    check "usage '$args'" 2 $?
    contains "usage '$args'" "$work/out" "Try 'routerkeeper-ping --help'"
done

if [[ $(id -u) -ne 0 ]]; then
    echo "not root: the namespace and privilege cases are skipped" >&2
    [[ $failures -eq 0 ]] && exit 77
    exit 1
fi

in_own_net() { unshare --net -- bash -c 'ip link set lo up && "$@"' in-own-net "$@"; }

started=$(date +%s%N)
in_own_net "$tool" -c 2 -W 2000 127.0.0.1 >"$work/out" 2>"$work/err"
check loopback 0 $?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
if ((elapsed_ms < 950 || elapsed_ms > 10000)); then
    echo "FAIL loopback: two pings took $elapsed_ms ms, expected one second between them" >&2
    failures=$((failures + 1))
fi
# (On loopback the raw socket also sees the request itself, which never answers: the TTL is the
# reply's.)
contains loopback "$work/out" "Echo from 127.0.0.1: bytes=532 ttl=64 "
contains loopback "$work/out" "Echo from 127.0.0.1: bytes=532 ttl="
contains loopback "$work/out" " seq=3489 time="
contains loopback "$work/out" " seq=3490 time="
contains loopback "$work/out" "--- 127.0.0.1: 2 sent, 2 echo, 0 timed out, 0 other ---"

in_own_net "$tool" -s 40 LocalHost >"$work/out" 2>"$work/err"
check localhost 0 $?
contains localhost "$work/out" "Echo from 127.0.0.1: bytes=60 ttl="

# IPv6: an address selects it by itself, -6 asks for it with a name. (The raw ICMPv6 socket gives
# no IPv6 header: 512 bytes of message.)
in_own_net "$tool" -c 1 ::1 >"$work/out" 2>"$work/err"
check ipv6-literal 0 $?
contains ipv6-literal "$work/out" "Echo from ::1: bytes=512 ttl="
contains ipv6-literal "$work/out" "--- ::1: 1 sent, 1 echo, 0 timed out, 0 other ---"
printf '::1 v6router.test\n' >"$work/hosts"
printf 'hosts: files\n' >"$work/nsswitch-v6.conf"
in_own_net unshare --mount -- bash -c 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf &&
    shift 2 && exec "$@"' v6 "$work/hosts" "$work/nsswitch-v6.conf" "$tool" -6 v6router.test >"$work/out" 2>"$work/err"
check ipv6-name 0 $?
contains ipv6-name "$work/out" "Echo from ::1: bytes=512 ttl="
in_own_net bash -c 'ip link add v0 type veth peer name v1 && ip addr add fd09::1/64 dev v0 nodad &&
    ip link set v0 up && exec "$@"' quiet6 "$tool" -W 300 fd09::2 >"$work/out" 2>"$work/err"
check ipv6-timeout 1 $?
contains ipv6-timeout "$work/out" "Timeout from ::0: bytes=0 ttl=0 seq=3489 time=3"

# A host behind a link whose other end is down: the request vanishes and nothing answers.
in_own_net bash -c 'ip link add v0 type veth peer name v1 && ip addr add 10.9.9.1/24 dev v0 &&
    ip link set v0 up && exec "$@"' quiet "$tool" -c 2 -W 300 10.9.9.2 >"$work/out" 2>"$work/err"
check timeout 1 $?
contains timeout "$work/out" "Timeout from 0.0.0.0: bytes=0 ttl=0 seq=3489 time=3"
contains timeout "$work/out" "Timeout from 0.0.0.0: bytes=0 ttl=0 seq=3490 time=3"
contains timeout "$work/out" "--- 10.9.9.2: 2 sent, 0 echo, 2 timed out, 0 other ---"

# -v names the way: root in a namespace whose ping_group_range is closed (as a new one's is) takes
# a raw socket; with the range open, even root takes an ICMP datagram socket, and so does nobody,
# with no helper beside the copy to fall back on.
in_own_net "$tool" -v 127.0.0.1 >"$work/out" 2>"$work/err"
check way-raw 0 $?
contains way-raw "$work/out" "way: raw socket"
cp "$tool" "$work/tool" && chmod 755 "$work" "$work/tool"
for user in root nobody; do
    in_own_net bash -c 'sysctl -qw net.ipv4.ping_group_range="0 2147483647" && exec "$@"' open \
        setpriv --reuid="$user" --regid="$([[ $user == root ]] && echo 0 || echo 65534)" \
        --clear-groups "$work/tool" -v -c 2 127.0.0.1 >"$work/out" 2>"$work/err"
    check "way-datagram-$user" 0 $?
    contains "way-datagram-$user" "$work/out" "way: ICMP datagram socket"
    contains "way-datagram-$user" "$work/out" "Echo from 127.0.0.1: bytes=532 ttl=64 seq=3490 time="
done

# Without any right, with the range closed and no helper beside the copy, no way is open.
in_own_net setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
    "$work/tool" 127.0.0.1 >"$work/out" 2>"$work/err"
check unprivileged 2 $?
same unprivileged "$work/err" 'Socket Error # 10013\r\nAccess denied.\n'

# A resolver that knows only /etc/hosts: a name that is not there does not exist.
printf 'hosts: files\n' >"$work/nsswitch.conf"
in_own_net unshare --mount -- bash -c 'mount --bind "$1" /etc/nsswitch.conf && shift && exec "$@"' \
    resolve "$work/nsswitch.conf" "$tool" no-such-router.invalid >"$work/out" 2>"$work/err"
check unknown-host 2 $?
same unknown-host "$work/err" 'Socket Error # 11001\r\nHost not found.\n'

# A resolver that asks a name server no one runs (loopback of an empty namespace): no answer,
# which is not the same as a name that does not exist.
printf 'hosts: dns\n' >"$work/nsswitch-dns.conf"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
in_own_net unshare --mount -- bash -c 'mount --bind "$1" /etc/nsswitch.conf &&
    mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"' \
    resolve "$work/nsswitch-dns.conf" "$work/resolv.conf" "$tool" router.invalid >"$work/out" 2>"$work/err"
check no-name-server 2 $?
same no-name-server "$work/err" 'Socket Error # 11002\r\nNonauthoritative host not found.\n'

[[ $failures -eq 0 ]] && echo "all tool checks passed"
exit $((failures > 0))
