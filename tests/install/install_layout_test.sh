#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and checks the result the way a user meets it: every
# file in its place, CAP_NET_RAW on the raw-socket helper and on nothing else, no set-id bit
# anywhere, and the installed programs working from there for an ordinary user (nobody).
# Usage: install_layout_test.sh CMAKE BUILD_DIR BINDIR LIBDIR LIBEXECDIR DATADIR MANDIR
#        [OFFSCREEN_PLUGIN]
# (the directories relative to the prefix, as GNUInstallDirs gives them; the file of Qt's
# offscreen platform plugin, to check which plugin folders the program follows). Needs root; skips
# with 77 otherwise. Run it inside a private network namespace: it pings only 127.0.0.1.
set -uo pipefail

[[ $# -eq 7 || $# -eq 8 ]] ||
    { echo "usage: $0 CMAKE BUILD_DIR BINDIR LIBDIR LIBEXECDIR DATADIR MANDIR [OFFSCREEN_PLUGIN]" >&2; exit 2; }
cmake=$1 build=$2 bindir=$3 libdir=$4 libexecdir=$5 datadir=$6 mandir=$7 offscreen_plugin=${8:-}

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root to install with capabilities and to run as nobody"
    exit 77
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/rk-prefix-XXXXXX")
program_pid=
cleanup() {
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
    rm -rf "$prefix"
}
trap cleanup EXIT
# An ordinary user must be able to reach everything below the prefix.
chmod 755 "$prefix"

# shellcheck source=as-nobody.sh
source "$(dirname "$0")/as-nobody.sh"

as_nobody() { run_as_nobody "$prefix/home" "$@"; }

if "$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    pass "cmake --install into $prefix"
else
    fail "cmake --install into $prefix"
fi
cat "$prefix.log"
install_log=$(cat "$prefix.log")
rm -f "$prefix.log"
mkdir -m 700 "$prefix/home" && chown 65534:65534 "$prefix/home"

expected=(
    "$bindir/routerkeeper"
    "$bindir/routerkeeper-ping"
    "$bindir/routerkeeper-switch"
    "$libdir/libpowerswitch.so.1"
    "$libdir/pkgconfig/powerswitch.pc"
    include/powerswitch.h
    "$libexecdir/routerkeeper/routerkeeper-failsafe"
    "$libexecdir/routerkeeper/routerkeeper-raw-socket"
    "$datadir/routerkeeper/switches.example.toml"
    "$datadir/applications/io.github.routerkeeper.routerkeeper.desktop"
    "$datadir/metainfo/io.github.routerkeeper.routerkeeper.metainfo.xml"
    "$datadir/icons/hicolor/scalable/apps/routerkeeper.svg"
    "$datadir/icons/hicolor/32x32/apps/routerkeeper.png"
    "$mandir/man1/routerkeeper.1"
    "$mandir/man1/routerkeeper-ping.1"
    "$mandir/man1/routerkeeper-switch.1"
    "lib/systemd/system/routerkeeper.service"
    "lib/systemd/system/routerkeeper@.service"
    "lib/sysusers.d/routerkeeper.conf"
)
for file in "${expected[@]}"; do
    if [[ -f $prefix/$file && -r $prefix/$file ]]; then
        pass "installed $file"
    else
        fail "missing $file"
    fi
done
for program in routerkeeper routerkeeper-ping routerkeeper-switch; do
    [[ -x $prefix/$bindir/$program ]] || fail "$bindir/$program is not executable"
done

# The probe is linked into the programs; nothing of it is for others to build against.
leftovers=$(find "$prefix" \( -name '*.a' -o -path "$prefix/*/routerkeeper/net" \) -print)
[[ -z $leftovers ]] && pass "no static library and no probe header installed" ||
    fail "installed, but for nobody to use: $leftovers"

# The system units start the program where the configured prefix puts it and carry the whole
# sandbox (no placeholder of the build left in them).
for unit in routerkeeper.service routerkeeper@.service; do
    unit_file=$prefix/lib/systemd/system/$unit
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit_file")
    if [[ $exec_start == /*"/$bindir/routerkeeper" ]]; then
        pass "$unit starts $exec_start"
    else
        fail "$unit's ExecStart: '$exec_start'"
    fi
    placeholders=$(grep -oE '@[A-Z_]+@' "$unit_file")
    if [[ -z $placeholders ]] && grep -qx 'NoNewPrivileges=yes' "$unit_file" &&
        grep -qx 'SystemCallFilter=@system-service' "$unit_file"; then
        pass "$unit carries the sandbox"
    else
        fail "$unit lacks the sandbox or keeps placeholders: ${placeholders:-none}"
    fi
done

# The desktop entry starts the program by name and names the themed icon.
desktop=$prefix/$datadir/applications/io.github.routerkeeper.routerkeeper.desktop
if grep -qx 'Exec=routerkeeper' "$desktop" && grep -qx 'Icon=routerkeeper' "$desktop"; then
    pass "desktop entry: Exec=routerkeeper, Icon=routerkeeper"
else
    fail "desktop entry Exec/Icon lines: $(grep -E '^(Exec|Icon)=' "$desktop" | tr '\n' ' ')"
fi

# Exactly one file holds a capability: the helper, CAP_NET_RAW, and the install said so.
helper=$prefix/$libexecdir/routerkeeper/routerkeeper-raw-socket
capabilities=$(getcap -r "$prefix" 2>/dev/null)
if [[ $capabilities == "$helper cap_net_raw=ep" ]]; then
    pass "only routerkeeper-raw-socket holds a capability: cap_net_raw=ep"
else
    fail "files holding capabilities: '${capabilities:-none}'"
fi
grep -q "Granted CAP_NET_RAW: $helper" <<<"$install_log" ||
    fail "the install did not report granting CAP_NET_RAW to the helper"
setid=$(find "$prefix" -perm /6000)
if [[ -z $setid ]]; then
    pass "no set-user-id or set-group-id file"
else
    fail "set-id files: $setid"
fi

# No installed file may look for libraries in the build tree; the programs that use
# libpowerswitch find it relative to themselves, the others search nowhere.
build_real=$(cd "$build" && pwd -P)
while IFS= read -r elf; do
    runpath=$(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    if [[ $runpath == *"$build_real"* ]]; then
        fail "$elf searches the build tree: $runpath"
    fi
done < <(find "$prefix" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print)
to_lib=$(realpath -m --relative-to="$prefix/$bindir" "$prefix/$libdir")
for program in routerkeeper routerkeeper-switch; do
    runpath=$(readelf -d "$prefix/$bindir/$program" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    [[ $runpath == "\$ORIGIN/$to_lib" ]] && pass "$program run path \$ORIGIN/$to_lib" ||
        fail "$program run path '$runpath', expected '\$ORIGIN/$to_lib'"
done
for program in "$bindir/routerkeeper-ping" "$libexecdir/routerkeeper/routerkeeper-raw-socket"; do
    runpath=$(readelf -d "$prefix/$program" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    [[ -z $runpath ]] && pass "$program has no run path" || fail "$program run path: $runpath"
done

# A C program builds against the installed library with what pkg-config says, and runs.
c_check=$(dirname "$0")/../switch/CInterfaceCheck.c
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --define-variable=prefix="$prefix" \
    --cflags --libs powerswitch)
status=$?
if ldd "$prefix/$libdir/libpowerswitch.so" 2>/dev/null | grep -q libasan; then
    # A library built with the sanitizers can only be loaded by a program built with them; the
    # plain build and the package check build this program against the plain library.
    echo "SKIP: a C program against a library built with the sanitizers"
elif [[ $status -eq 0 ]] && cc -std=c99 -Wall -Werror -o "$prefix/c-check" "$c_check" $flags; then
    mkdir -p "$prefix/c-check-home"
    printf '[[device]]\nid = 3\nname = "ROUTERN"\n' >"$prefix/c-check-home/switches.toml"
    if env -i PATH=/usr/bin:/bin HOME="$prefix/c-check-home" LD_LIBRARY_PATH="$prefix/$libdir" \
        ROUTERKEEPER_SWITCHES="$prefix/c-check-home/switches.toml" \
        XDG_STATE_HOME="$prefix/c-check-home/state" "$prefix/c-check"; then
        pass "a C program built with 'pkg-config --cflags --libs powerswitch' ($flags) runs"
    else
        fail "the C program built with pkg-config's flags ($flags) failed"
    fi
else
    fail "building a C program with 'pkg-config --cflags --libs powerswitch' (exit $status): $flags"
fi

# The installed tools, run by an ordinary user.
answer=$(as_nobody "$prefix/$bindir/routerkeeper-ping" -c 1 127.0.0.1 2>&1)
status=$?
echo "$answer"
if [[ $status -eq 0 ]] && grep -q '^Echo from 127.0.0.1: ' <<<"$answer"; then
    pass "installed routerkeeper-ping -c 1 127.0.0.1 as nobody answers Echo"
else
    fail "installed routerkeeper-ping -c 1 127.0.0.1 as nobody: exit $status"
fi

switches=$prefix/home/switches.toml
printf '[[device]]\nid = 7\nname = "ROUTERN"\nmodel = "installed plug"\n' >"$switches"
chown 65534:65534 "$switches"
listing=$(as_nobody ROUTERKEEPER_SWITCHES="$switches" XDG_STATE_HOME="$prefix/home/state" \
    "$prefix/$bindir/routerkeeper-switch" list 2>&1)
status=$?
echo "$listing"
if [[ $status -eq 0 ]] && grep -Eq '^7 +ROUTERN +installed plug' <<<"$listing"; then
    pass "installed routerkeeper-switch list as nobody reads ROUTERKEEPER_SWITCHES"
else
    fail "installed routerkeeper-switch list as nobody: exit $status"
fi

# Starts the installed routerkeeper as nobody with the given environment settings and arguments
# and leaves in $maps the libraries it has mapped after 4 s (empty when it ended early).
plugins=$prefix/home/plugins
run_program() { # run_program [NAME=VALUE...] -- [ARG...]
    local settings=()
    while [[ $1 != -- ]]; do settings+=("$1"); shift; done
    shift
    maps=
    # (exec: the process behind $! is then the program itself, not a subshell around it)
    (exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all -- \
        env -i "${sanitizer_settings[@]}" PATH=/usr/bin:/bin HOME="$prefix/home" \
        XDG_RUNTIME_DIR="$prefix/home" QT_QPA_PLATFORM=offscreen "${settings[@]}" \
        "$prefix/$bindir/routerkeeper" "$@" >"$prefix/home/program.log" 2>&1) &
    program_pid=$!
    sleep 4
    if kill -0 "$program_pid" 2>/dev/null; then
        maps=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$program_pid/maps" | sort -u)
        kill "$program_pid"
        wait "$program_pid" 2>/dev/null
        program_pid=
        return 0
    fi
    wait "$program_pid"
    local status=$?
    program_pid=
    cat "$prefix/home/program.log"
    return "$status"
}

# The program as installed: it starts, keeps running and uses the library of this installation.
# Its command line never reaches the toolkit: a platform plugin folder named there is not even
# looked into. The toolkit's plugin log (QT_DEBUG_PLUGINS) names every folder it searches.
if [[ -n $offscreen_plugin ]]; then
    mkdir -p "$plugins/platforms"
    cp "$offscreen_plugin" "$plugins/platforms/"
    chmod -R a+rX "$plugins"
fi
if run_program QT_DEBUG_PLUGINS=1 -- -platformpluginpath "$plugins/platforms" -platform offscreen; then
    pass "installed routerkeeper is still running after 4 s"
    powerswitch=$(grep libpowerswitch <<<"$maps")
    if [[ $powerswitch == "$prefix/$libdir/libpowerswitch.so"* ]]; then
        pass "routerkeeper uses $powerswitch"
    else
        fail "routerkeeper loaded libpowerswitch from '${powerswitch:-nowhere}'"
    fi
    if [[ -n $offscreen_plugin ]]; then
        if grep -q "$plugins" "$prefix/home/program.log" || grep -q "^$plugins/" <<<"$maps"; then
            fail "routerkeeper -platformpluginpath looked into the folder: $(grep "$plugins" "$prefix/home/program.log" | head -3)"
        elif grep -q 'checking directory path' "$prefix/home/program.log" &&
            grep -q '/libqoffscreen\.so$' <<<"$maps"; then
            pass "routerkeeper never looks into a -platformpluginpath folder on its command line"
        else
            fail "routerkeeper wrote no plugin log or mapped no offscreen platform plugin at all"
        fi
    fi
else
    fail "installed routerkeeper ended early with exit $?"
fi

# The environment is the user's own business: the program follows the toolkit's variable, which
# also shows that the check above would have seen the folder in the log.
if [[ -n $offscreen_plugin ]]; then
    if run_program QT_DEBUG_PLUGINS=1 QT_QPA_PLATFORM_PLUGIN_PATH="$plugins/platforms" -- &&
        grep -q "checking directory path \"$plugins/platforms\"" "$prefix/home/program.log"; then
        pass "the program searches QT_QPA_PLATFORM_PLUGIN_PATH for platform plugins"
    else
        fail "the program did not search QT_QPA_PLATFORM_PLUGIN_PATH"
    fi
fi

# Where the capability cannot be granted, the install still completes and says what to run.
# (A setcap that refuses, found first on PATH, stands in for a file system without extended
# attributes or an install by an ordinary user.)
refusing=$(mktemp -d "${TMPDIR:-/tmp}/rk-prefix-refused-XXXXXX")
mkdir "$refusing/tools"
printf '#!/bin/sh\necho "setcap: Operation not supported" >&2\nexit 1\n' >"$refusing/tools/setcap"
chmod 755 "$refusing/tools/setcap"
refused_log=$(PATH="$refusing/tools:$PATH" "$cmake" --install "$build" --prefix "$refusing/prefix" 2>&1)
status=$?
path=$refusing/prefix/$libexecdir/routerkeeper/routerkeeper-raw-socket
if [[ $status -eq 0 ]] &&
    grep -q "Could not grant CAP_NET_RAW to routerkeeper-raw-socket: setcap: Operation" <<<"$refused_log" &&
    grep -q "^ *setcap cap_net_raw+ep $path\$" <<<"$refused_log" && [[ -z $(getcap -r "$refusing/prefix") ]]; then
    pass "without setcap rights the install says to run 'setcap cap_net_raw+ep $path'"
else
    fail "refused setcap (exit $status):"
    echo "$refused_log" | grep -A4 -i 'warning'
fi

# A staged install (DESTDIR, as a package build does it) grants nothing and says who will.
staged_log=$(DESTDIR="$refusing/stage" "$cmake" --install "$build" --prefix /usr 2>&1)
status=$?
if [[ $status -eq 0 && -f $refusing/stage/usr/$libexecdir/routerkeeper/routerkeeper-raw-socket &&
    -z $(getcap -r "$refusing/stage") ]] && grep -q "granted by the package's postinst" <<<"$staged_log"; then
    pass "a DESTDIR install grants no capability and leaves it to the package"
else
    fail "DESTDIR install (exit $status): $(grep -i -e cap -e warning <<<"$staged_log")"
fi
rm -rf "$refusing"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all install checks passed"
