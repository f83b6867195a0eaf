#!/bin/sh
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Runs as root inside the check's container, before the watchdogs start: a LAN of the
# container's own, a veth pair whose far end has no address, so that the routers named in the
# settings (192.168.0.9 and others on that LAN) never answer (their addresses do not resolve) and
# no packet leaves the container. Then the ping range the boot is about. Usage: lab.sh LOW HIGH
set -eu
ip link set lo up
ip link add rk-lan type veth peer name rk-silent
ip link set rk-silent up
ip link set rk-lan up
ip address add 192.168.0.1/24 dev rk-lan
sysctl -q -w net.ipv4.ping_group_range="$1 $2"
echo "lab: $(ip -brief address show dev rk-lan); ping_group_range $(sysctl -n net.ipv4.ping_group_range)"
