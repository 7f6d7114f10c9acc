#!/bin/sh
# The manual pages the platform's package installs, read as a user reads
# them (man -l, from the package), against the programs of the same
# package:
#
# - each page renders without a warning of groff's;
# - tavo-webapi: a section of COMMANDS for each command its --help names,
#   and under each exactly the options that command's --help names; every
#   exit status that --help gives in EXIT STATUS; every host error code of
#   the README's table in HOST ERROR CODES;
# - tavo-listen: the usage line it prints is the page's synopsis.
#
#   test_manuals.sh SOURCE_DIR PLATFORM_PACKAGE
set -eu

src=$1
package=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-manuals-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$package" "$root"
pages=$root/usr/share/man/man1
export LC_ALL=C MANWIDTH=200

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# The text of page $1 as man shows it; groff's warnings fail the test.
render() {
    [ -f "$pages/$1.1.gz" ] || {
        fail "the package has no manual page $1.1.gz"
        return 0
    }
    man --warnings -l "$pages/$1.1.gz" >"$work/$1.txt" 2>"$work/$1.warnings" ||
        fail "man cannot show $1.1.gz: $(cat "$work/$1.warnings")"
    [ ! -s "$work/$1.warnings" ] || fail "$1.1.gz: $(cat "$work/$1.warnings")"
}

# Section $2 of rendered page $1 (its lines up to the next section).
section() {
    awk -v name="$2" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$work/$1.txt"
}

# The options named in text on standard input, sorted, on one line.
options() {
    grep -o -e '--[a-z][a-z-]*' | sort -u | tr '\n' ' '
}

render tavo-webapi
render tavo-listen

webapi=$root/usr/bin/tavo-webapi
"$webapi" --help >"$work/help" 2>&1 || fail "tavo-webapi --help failed: $(cat "$work/help")"
commands=$(sed -n 's/^\(usage:\)\{0,1\} *tavo-webapi \([a-z][a-z]*\).*/\2/p' "$work/help")
[ -n "$commands" ] || fail "tavo-webapi --help names no command: $(cat "$work/help")"
section tavo-webapi COMMANDS >"$work/commands"
for command in $commands; do
    "$webapi" "$command" --help >"$work/help.$command" 2>&1 ||
        fail "tavo-webapi $command --help failed"
    helped=$(options <"$work/help.$command")
    documented=$(awk -v name="   $command" '
        /^   [^ ]/ { inside = ($0 == name); next }
        inside && /^       --/' "$work/commands" | options)
    [ "$helped" = "$documented" ] ||
        fail "tavo-webapi $command: --help names [$helped], the page [$documented]"
    statuses=$(sed -n 's/.*Exit status: //p' "$work/help.$command" | grep -o '[0-9][0-9]*') || :
    for status in $statuses; do
        section tavo-webapi 'EXIT STATUS' | grep -q "^       $status\( \|\$\)" ||
            fail "tavo-webapi $command: exit status $status is not in EXIT STATUS"
    done
done

codes=$(grep '^| -[0-9]' "$src/README.md" | cut -d'|' -f2 | grep -o -e '-[0-9][0-9]*') || :
[ -n "$codes" ] || fail "no host error code in the README's table"
section tavo-webapi 'HOST ERROR CODES' | sed -n 's/^       \(-[0-9]\([-0-9, ]*[0-9]\)\{0,1\}\).*/\1/p' | tr ',' '\n' |
    tr -d ' ' >"$work/codes"
for code in $codes; do
    grep -qx -e "$code" "$work/codes" || fail "host error code $code is not in HOST ERROR CODES"
done

"$root/usr/bin/tavo-listen" >"$work/listen" 2>&1 && fail "tavo-listen without arguments succeeded"
usage=$(sed -n 's/^usage: //p' "$work/listen")
synopsis=$(section tavo-listen SYNOPSIS | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')
if [ -z "$usage" ] || [ "$usage" != "$synopsis" ]; then
    fail "tavo-listen prints the usage [$usage], its page the synopsis [$synopsis]"
fi

[ "$failures" -eq 0 ] || exit 1
echo "ok: the manual pages render; they document every command, option, exit status and code"
