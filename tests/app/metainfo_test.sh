#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Checks the AppStream metadata the way a software centre and a Debian developer meet it:
# appstreamcli accepts it (offline), its id is the program's desktop id, the desktop entry it names
# is the one shipped beside it and carries keywords, and its releases are those of
# debian/changelog, newest first, each with the date of its changelog entry.
# Usage: metainfo_test.sh APP_ID RESOURCES_DIR CHANGELOG
set -uo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 APP_ID RESOURCES_DIR CHANGELOG" >&2; exit 2; }
app_id=$1 resources=$2 changelog=$3
metainfo=$resources/$app_id.metainfo.xml
desktop=$resources/$app_id.desktop
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for tool in appstreamcli dpkg-parsechangelog; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup --test)"; exit 1; }
done

if appstreamcli validate --no-net --pedantic "$metainfo"; then
    pass "appstreamcli validate --no-net --pedantic"
else
    fail "appstreamcli validate --no-net --pedantic $metainfo"
fi

# The metadata's own fields, as appstreamcli reads them.
field() { sed -n "s|.*<$1[^>]*>\(.*\)</$1>.*|\1|p" "$metainfo" | head -n 1; }
[[ $(field id) == "$app_id" ]] && pass "id $app_id" || fail "id '$(field id)', expected $app_id"
[[ $(field launchable) == "$app_id.desktop" && -f $desktop ]] &&
    pass "launchable $app_id.desktop, shipped beside it" ||
    fail "launchable '$(field launchable)', expected $app_id.desktop (present: $([[ -f $desktop ]] && echo yes || echo no))"
[[ $(field project_license) == MIT ]] && pass "project_license MIT" ||
    fail "project_license '$(field project_license)'"
grep -q '<content_rating type="oars-1\.1"' "$metainfo" && pass "an OARS content rating" ||
    fail "no oars-1.1 content rating"
grep -Eq '^Keywords=[^;]+;' "$desktop" && pass "the desktop entry has keywords" ||
    fail "the desktop entry has no Keywords="
desktop_categories=$(sed -n 's/^Categories=//p' "$desktop" | tr ';' '\n' | sed '/^$/d')
metainfo_categories=$(sed -n 's|.*<category>\(.*\)</category>.*|\1|p' "$metainfo")
[[ $desktop_categories == "$metainfo_categories" ]] && pass "the same categories as the desktop entry" ||
    fail "categories differ: desktop '$desktop_categories', metainfo '$metainfo_categories'"

# The releases: version and date of every changelog entry, newest first.
expected=$(dpkg-parsechangelog -l "$changelog" --all --format rfc822 |
    awk '/^Version: / { version = $2 } /^Timestamp: / { print version, $2 }' |
    while read -r version timestamp; do
        echo "$version $(date -u -d "@$timestamp" +%Y-%m-%d)"
    done)
listed=$(sed -n 's|.*<release version="\([^"]*\)" date="\([^"]*\)".*|\1 \2|p' "$metainfo")
if [[ -n $expected && $listed == "$expected" ]]; then
    pass "releases match debian/changelog: $(tr '\n' ' ' <<<"$listed")"
else
    fail "releases in the metadata:"$'\n'"$listed"$'\n'"but debian/changelog has:"$'\n'"$expected"
fi

((failures)) && { echo "$failures check(s) failed"; exit 1; }
echo "all metadata checks passed"
