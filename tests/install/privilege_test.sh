#!/usr/bin/env bash
# Runs the window's ping and routerkeeper-ping as user nobody, once from a copy that holds
# CAP_NET_RAW and once from a copy that does not, and checks both outcomes.
# Usage: privilege_test.sh PRIVILEGE_TEST_PROGRAM ROUTERKEEPER_PING
# Needs root (to set file capabilities and to change user); skips with 77 otherwise. Run it
# inside a private network namespace: it pings only 127.0.0.1.
set -uo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 PRIVILEGE_TEST_PROGRAM ROUTERKEEPER_PING" >&2; exit 2; }
window_test=$1
ping_tool=$2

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

for program in "$window_test" "$ping_tool"; do
    name=$(basename "$program")
    install -m 755 "$program" "$work/$name-with-cap"
    install -m 755 "$program" "$work/$name-without-cap"
    setcap cap_net_raw+ep "$work/$name-with-cap" || { fail "setcap on $name"; exit 1; }
    caps=$(getcap "$work/$name-with-cap")
    [[ $caps == *cap_net_raw=ep* ]] || { fail "$name copy holds '$caps', not cap_net_raw=ep"; exit 1; }
    [[ -z $(getcap "$work/$name-without-cap") ]] || { fail "$name copy without capability has one"; exit 1; }
done

# The window: a manual ping of 127.0.0.1 through the click and the application's exception path.
win=$(basename "$window_test")
for expectation in granted denied; do
    case $expectation in
        granted) copy="$work/$win-with-cap" ;;
        denied) copy="$work/$win-without-cap" ;;
    esac
    output=$(as_nobody ROUTERKEEPER_EXPECT_RAW_SOCKETS=$expectation "$copy" 2>&1)
    status=$?
    echo "$output"
    if [[ $status -ne 0 ]]; then
        fail "window as nobody, raw sockets $expectation: exit $status"
    elif ! grep -q '^\[  PASSED  \] 1 test' <<<"$output" || grep -q 'SKIPPED' <<<"$output"; then
        fail "window as nobody, raw sockets $expectation: the test did not run to a pass"
    else
        pass "window as nobody, raw sockets $expectation"
    fi
done

# The command-line tool: exit 0 with the capability, exit 2 and the socket error without.
tool=$(basename "$ping_tool")
as_nobody "$work/$tool-with-cap" -c 1 127.0.0.1 >"$work/out" 2>"$work/err"
status=$?
if [[ $status -eq 0 ]] && grep -q '^Echo from 127.0.0.1' "$work/out"; then
    pass "routerkeeper-ping as nobody with CAP_NET_RAW"
else
    fail "routerkeeper-ping as nobody with CAP_NET_RAW: exit $status"
    cat "$work/out" "$work/err"
fi

as_nobody "$work/$tool-without-cap" -c 1 127.0.0.1 >"$work/out" 2>"$work/err"
status=$?
expected_err=$(printf 'Socket Error # 10013\r\nAccess denied.\n')
actual_err=$(cat "$work/err"; echo x)
actual_err=${actual_err%x}
if [[ $status -eq 2 && "$actual_err" == "$expected_err"$'\n' ]]; then
    pass "routerkeeper-ping as nobody without CAP_NET_RAW: exit 2, access denied"
else
    fail "routerkeeper-ping as nobody without CAP_NET_RAW: exit $status, stderr:"
    od -c "$work/err" | head -5
fi
if [[ -s "$work/out" ]]; then
    fail "routerkeeper-ping without CAP_NET_RAW printed on stdout: $(cat "$work/out")"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all privilege checks passed"
