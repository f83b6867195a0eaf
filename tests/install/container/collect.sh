#!/bin/sh
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Runs as root inside the check's container once the watchdogs have started: waits (at most
# LIMIT seconds) until each unit's journal shows a power-cycle switching the router on again,
# then writes what the check on the host judges into OUT and powers the container off.
# Usage: collect.sh OUT LIMIT UNIT...
set -u
out=$1 limit=$2
shift 2
deadline=$(($(date +%s) + limit))
for unit in "$@"; do
    until journalctl -q -u "$unit" -o cat | grep -q ' - Router turned On'; do
        [ "$(date +%s)" -lt "$deadline" ] || break
        sleep 1
    done
done
# (the second switch-on follows half a second after the line)
sleep 2
for unit in "$@"; do
    journalctl -q -u "$unit" -o short-monotonic >"$out/$unit.journal"
    systemctl show -p ActiveState -p SubState -p NRestarts -p MainPID "$unit" >"$out/$unit.show"
    pid=$(systemctl show -P MainPID "$unit")
    if [ "${pid:-0}" -gt 0 ]; then
        grep -E '^(Name|Uid|Gid|Groups|NoNewPrivs|Cap[A-Za-z]+|Seccomp):' "/proc/$pid/status" >"$out/$unit.status"
    fi
done
find /var/lib/routerkeeper -printf '%p %u %m\n' >"$out/state.txt" 2>&1
getent passwd routerkeeper >"$out/account.txt"
[ -e /var/lib/written-by-switch ] && echo "/var/lib/written-by-switch" >"$out/outside.txt"
cat /var/lib/routerkeeper/outside-refused >"$out/outside-refused.txt" 2>/dev/null || true
journalctl -q -b -o short-monotonic >"$out/boot.journal"
systemctl --no-block poweroff
