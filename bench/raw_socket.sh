#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# CPU and time of one check on each way of the socket layer: raw socket, ICMP datagram socket
# (the private namespace's ping_group_range opened for it), routerkeeper-raw-socket; pings
# loopback of a private network namespace only. Prints Markdown for docs/benchmarks.md.
#
#   sudo bench/raw_socket.sh [BUILD_DIR]      (ROUNDS=20 CHECKS=10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "raw_socket.sh: run as root (private network namespace)" >&2; exit 1; }
for program in bench/raw_socket_bench net/helper/routerkeeper-raw-socket; do
    [[ -x $build/$program ]] || { echo "raw_socket.sh: build $program first" >&2; exit 1; }
done
"$root/scripts/in-private-net" bash -c 'sysctl -qw net.ipv4.ping_group_range="0 2147483647" &&
    exec "$@"' raw-socket "$build/bench/raw_socket_bench" --host 127.0.0.1 \
    --rounds "${ROUNDS:-20}" --checks "${CHECKS:-10}"
