#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Runs the window's ping and routerkeeper-ping as user nobody from two installed layouts: in one
# the raw-socket helper beside them holds CAP_NET_RAW, in the other it does not. The programs
# themselves hold nothing in either. Checks both outcomes.
# Usage: privilege_test.sh PRIVILEGE_TEST_PROGRAM ROUTERKEEPER_PING HELPER BINDIR LIBEXECDIR
# Needs root (to set file capabilities and to change user); skips with 77 otherwise. Run it
# inside a private network namespace: it pings only 127.0.0.1.
set -uo pipefail

[[ $# -eq 5 ]] ||
    { echo "usage: $0 PRIVILEGE_TEST_PROGRAM ROUTERKEEPER_PING HELPER BINDIR LIBEXECDIR" >&2; exit 2; }
window_test=$1
ping_tool=$2
helper=$3
bindir=$4
libexecdir=$5

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root to grant capabilities and to run as nobody"
    exit 77
fi
for tool in setcap getcap setpriv; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (libcap2-bin, util-linux)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rk-privilege-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 700 "$work/home"
chown 65534:65534 "$work/home"

# shellcheck source=as-nobody.sh
source "$(dirname "$0")/as-nobody.sh"

as_nobody() { run_as_nobody "$work/home" QT_QPA_PLATFORM=offscreen "$@"; }

# Two layouts as an installation has them: programs in BINDIR, the helper in LIBEXECDIR.
for layout in granted denied; do
    mkdir -p "$work/$layout/$bindir" "$work/$layout/$libexecdir/routerkeeper"
    install -m 755 "$window_test" "$ping_tool" "$work/$layout/$bindir/"
    install -m 755 "$helper" "$work/$layout/$libexecdir/routerkeeper/routerkeeper-raw-socket"
done
chmod -R a+rX "$work/granted" "$work/denied"
granted_helper=$work/granted/$libexecdir/routerkeeper/routerkeeper-raw-socket
setcap cap_net_raw+ep "$granted_helper" || { fail "setcap on the helper"; exit 1; }
caps=$(getcap "$granted_helper")
[[ $caps == *cap_net_raw=ep* ]] || { fail "helper copy holds '$caps', not cap_net_raw=ep"; exit 1; }
others=$(getcap -r "$work" | grep -v "^$granted_helper ")
[[ -z $others ]] || { fail "other files hold capabilities: $others"; exit 1; }

# The window: a manual ping of 127.0.0.1 through the click and the application's exception path.
win=$(basename "$window_test")
for expectation in granted denied; do
    copy=$work/$expectation/$bindir/$win
    output=$(as_nobody ROUTERKEEPER_EXPECT_RAW_SOCKETS=$expectation "$copy" 2>&1)
    status=$?
    echo "$output"
    if [[ $status -ne 0 ]]; then
        fail "window as nobody, helper rights $expectation: exit $status"
    elif ! grep -q '^\[  PASSED  \] 1 test' <<<"$output" || grep -q 'SKIPPED' <<<"$output"; then
        fail "window as nobody, helper rights $expectation: the test did not run to a pass"
    else
        pass "window as nobody, helper rights $expectation"
    fi
done

# The command-line tool: exit 0 with the capability, exit 2 and the socket error without.
tool=$(basename "$ping_tool")
as_nobody "$work/granted/$bindir/$tool" -c 1 127.0.0.1 >"$work/out" 2>"$work/err"
status=$?
if [[ $status -eq 0 ]] && grep -q '^Echo from 127.0.0.1' "$work/out"; then
    pass "routerkeeper-ping as nobody, helper with CAP_NET_RAW"
else
    fail "routerkeeper-ping as nobody, helper with CAP_NET_RAW: exit $status"
    cat "$work/out" "$work/err"
fi

as_nobody "$work/denied/$bindir/$tool" -c 1 127.0.0.1 >"$work/out" 2>"$work/err"
status=$?
expected_err=$(printf 'Socket Error # 10013\r\nAccess denied.\n')
actual_err=$(cat "$work/err"; echo x)
actual_err=${actual_err%x}
if [[ $status -eq 2 && "$actual_err" == "$expected_err"$'\n' ]]; then
    pass "routerkeeper-ping as nobody (helper without CAP_NET_RAW): exit 2, access denied"
else
    fail "routerkeeper-ping as nobody (helper without CAP_NET_RAW): exit $status, stderr:"
    od -c "$work/err" | head -5
fi
if [[ -s "$work/out" ]]; then
    fail "routerkeeper-ping (helper without CAP_NET_RAW) printed on stdout: $(cat "$work/out")"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all privilege checks passed"
