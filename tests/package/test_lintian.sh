#!/bin/sh
# The packages of a build as a Debian maintainer takes them: lintian with
# its pedantic tags finds no error and no warning in any of them, -dbgsym
# packages included, and every override a package ships carries a reason
# (the comment line before it) and matches a tag lintian finds.
#
#   test_lintian.sh PACKAGE_DIR
set -eu

packages=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-lintian-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

set -- "$packages"/*.deb "$packages"/*.ddeb
for deb in "$@"; do
    [ -f "$deb" ] || {
        echo "FAIL: no package and no -dbgsym package in $packages" >&2
        exit 1
    }
done

# Overrides without a reason: a tag line whose line before is no comment.
for deb in "$@"; do
    name=$(dpkg-deb -f "$deb" Package)
    mkdir -p "$work/$name"
    dpkg-deb -x "$deb" "$work/$name"
    overrides=$work/$name/usr/share/lintian/overrides/$name
    [ -f "$overrides" ] || continue
    bare=$(awk '!/^#/ && $0 != "" && previous !~ /^# ./ { print } { previous = $0 }' "$overrides")
    [ -z "$bare" ] || fail "$name: overrides without a reason: $bare"
done

# Exit status 0 whatever the tags (--fail-on none): anything else is lintian
# failing to run. --allow-root: as root it warns, and the tags are the same.
lintian --allow-root --fail-on none --pedantic -I --no-tag-display-limit "$@" \
    >"$work/tags" 2>"$work/err" || fail "lintian did not run: $(cat "$work/err")"
found=$(grep -e '^[EW]: ' -e ' unused-override ' -e ' mismatched-override ' "$work/tags") || :
[ -z "$found" ] || fail "lintian: $found"

[ "$failures" -eq 0 ] || exit 1
echo "ok: lintian --pedantic: no error or warning in $# packages, every override with a reason"
