#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# The helper that holds CAP_NET_RAW needs no library beyond the C and C++ runtime, and names no
# folder to search for one. Usage: libraries_test.sh HELPER SANITIZED(0|1)
set -uo pipefail
helper=$1 sanitized=$2
status=0
allowed='^(libc|libstdc\+\+|libm|libgcc_s)\.so\.[0-9]+$|^ld-linux[-a-z0-9_]*\.so\.[0-9]+$'
[[ $sanitized == 1 ]] && allowed+='|^lib(asan|ubsan)\.so\.[0-9]+$'
mapfile -t needed < <(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
((${#needed[@]})) || { echo "FAIL: readelf found no needed library at all"; exit 1; }
for library in "${needed[@]}"; do
    if [[ $library =~ $allowed ]]; then
        echo "PASS: needs $library"
    else
        echo "FAIL: needs $library"
        status=1
    fi
done
if readelf -d "$helper" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    echo "FAIL: $(readelf -d "$helper" | grep -E '\((RPATH|RUNPATH)\)')"
    status=1
fi
# The loader agrees: everything it maps at start is one of those.
while read -r library _; do
    base=$(basename "$library")
    [[ $base =~ $allowed || $base == linux-vdso.so.1 ]] || { echo "FAIL: ldd lists $library"; status=1; }
done < <(ldd "$helper" | sed 's/^[[:space:]]*//')
exit $status
