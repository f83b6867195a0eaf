#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# The switch behind the simulated router in the end-to-end scenario: notes the command with the
# wall-clock time it came (before acting, so the time is when the keeper sent it), then cuts or
# restores the router's link. Power-on also clears an injected "no echo answers" fault, as a
# real router forgets its broken state when it boots.
#   lab_power_switch.sh COMMAND_LOG ROUTER_NAMESPACE off|on
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 COMMAND_LOG ROUTER_NAMESPACE off|on" >&2; exit 2; }
log=$1 router=$2 command=$3
case $command in
off)
    echo "$EPOCHREALTIME off" >>"$log"
    ip -n "$router" link set eth0 down
    ;;
on)
    echo "$EPOCHREALTIME on" >>"$log"
    ip -n "$router" link set eth0 up
    ip netns exec "$router" sysctl -qw net.ipv4.icmp_echo_ignore_all=0
    ;;
*) echo "$0: unknown command '$command'" >&2; exit 2 ;;
esac
