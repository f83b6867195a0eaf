#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# The socket layer as user nobody with no capability at all, in a lab of two namespaces: the
# test program sits in an installed layout (<prefix>/BINDIR) beside the helper
# (<prefix>/LIBEXECDIR/routerkeeper/routerkeeper-raw-socket). With the PC namespace's
# ping_group_range closed, the helper holds CAP_NET_RAW, then loses it, then cannot be executed,
# then is missing: only the first may ping the lab's router. With the range open, the program
# pings on an ICMP datagram socket of its own, the helper still missing.
# Usage: unprivileged_test.sh TEST_PROGRAM HELPER LAB_SCRIPT BINDIR LIBEXECDIR INSTALLED_HELPER
# Needs root (namespaces, capabilities, changing user); skips with 77 otherwise.
set -uo pipefail

[[ $# -eq 6 ]] ||
    { echo "usage: $0 TEST_PROGRAM HELPER LAB_SCRIPT BINDIR LIBEXECDIR INSTALLED_HELPER" >&2; exit 2; }
program=$1 helper=$2 lab=$3 bindir=$4 libexecdir=$5 installed_helper=$6

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root for namespaces, capabilities and user nobody"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/rk-unprivileged-XXXXXX")
name=rkpriv$$
cleanup() {
    "$lab" down "$name"
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/home" "$work/prefix/$bindir" "$work/prefix/$libexecdir/routerkeeper"
chown 65534:65534 "$work/home"
chmod -R a+rX "$work/prefix"
install -m 755 "$program" "$work/prefix/$bindir/"
copy=$work/prefix/$libexecdir/routerkeeper/routerkeeper-raw-socket
install -m 755 "$helper" "$copy"

# shellcheck source=../../install/as-nobody.sh
source "$(dirname "$0")/../../install/as-nobody.sh"

"$lab" up "$name" >/dev/null || { echo "FAIL: cannot make the lab"; exit 1; }

# The range is per network namespace: closed in a new one, whatever the host has.
ip netns exec "$name-pc" sysctl -qw net.ipv4.ping_group_range="1 0"

# check NAME EXPECTATION [WAY]: runs the program as nobody in the lab's PC namespace.
check() {
    local output status
    output=$(ip netns exec "$name-pc" setpriv --reuid=65534 --regid=65534 --clear-groups \
        --inh-caps=-all -- env -i "${sanitizer_settings[@]}" PATH=/usr/bin:/bin HOME="$work/home" \
        ROUTERKEEPER_EXPECT_HELPER="$2" ROUTERKEEPER_EXPECT_WAY="${3:-}" \
        ROUTERKEEPER_TEST_HOST=192.168.0.9 \
        "$work/prefix/$bindir/$(basename "$program")" 2>&1)
    status=$?
    if [[ $status -eq 0 ]] && grep -q '^\[  PASSED  \] 1 test' <<<"$output" &&
        ! grep -q SKIPPED <<<"$output"; then
        pass "$1"
    else
        echo "$output"
        fail "$1 (exit $status)"
    fi
}

setcap cap_net_raw+ep "$copy" || { fail "setcap on the helper"; exit 1; }
check "helper with CAP_NET_RAW: echo from the lab's router through the helper" works helper

setcap -r "$copy"
check "helper without CAP_NET_RAW: 10013 Access denied" denied

setcap cap_net_raw+ep "$copy"
chmod 644 "$copy"
check "helper not executable: 10013 Access denied" denied

rm -f "$copy"
if [[ -e $installed_helper ]]; then
    echo "SKIP (helper missing): $installed_helper exists and would stand in for it"
else
    check "helper missing: 10013 Access denied" denied
fi

ip netns exec "$name-pc" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
rm -f "$copy"
check "range open, no helper: echo on an ICMP datagram socket" works datagram

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all unprivileged socket checks passed"
