# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Shared by the install tests (sourced): PASS/FAIL bookkeeping and running a command as user
# nobody with a clean environment.

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Sanitizer builds keep their settings (suppressions included) across the change of user.
sanitizer_settings=()
for variable in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [[ -n ${!variable:-} ]] && sanitizer_settings+=("$variable=${!variable}")
done

# run_as_nobody HOME [NAME=VALUE...] COMMAND [ARG...]
run_as_nobody() {
    local home=$1
    shift
    setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all -- \
        env -i "${sanitizer_settings[@]}" PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home" "$@"
}
