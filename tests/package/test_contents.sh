#!/bin/sh
# What the Debian packages made from a build hold and say about themselves:
#
# - together they hold every file the build installs, each in one package,
#   and the module's package the module alone, beside its documents;
# - Architecture is the machine of every binary in them;
# - Depends names the package of every library a binary needs: the
#   platform's package for the platform's libraries, else the package that
#   holds the library (dpkg -S, in the dpkg database ADMINDIR if given);
# - every file below /etc is a conffile, and nothing else;
# - the binaries are stripped, and the debug information of each is in the
#   package's -dbgsym package, under its build ID;
# - the md5sums of each, -dbgsym packages too, name its files and hold.
#
#   test_contents.sh BUILD_DIR PACKAGE_DIR [ADMINDIR]
#
# ADMINDIR, for a cross build: the dpkg database of its sysroot's packages.
set -eu

build=$1
packages=$2
admindir=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# The Debian architecture of ELF file $1, from its header.
elf_arch() {
    readelf -h "$1" | awk -F: '
        { gsub(/^[ \t]+|[ \t]+$/, "", $2) }
        $1 ~ /Class/ { class = $2 }
        $1 ~ /Data/ { data = $2 }
        $1 ~ /Machine/ { machine = $2 }
        $1 ~ /Flags/ { flags = $2 }
        END {
            little = data ~ /little endian/
            if (machine ~ /X86-64/ && class == "ELF64") print "amd64"
            else if (machine ~ /80386/) print "i386"
            else if (machine == "AArch64" && little) print "arm64"
            else if (machine == "ARM" && little && flags ~ /hard-float/) print "armhf"
            else if (machine == "ARM" && little) print "armel"
            else if (machine ~ /MIPS/ && class == "ELF32" && little) print "mipsel"
            else print "unknown (" class ", " data ", " machine ", " flags ")"
        }'
}

# The package that holds library $1 of architecture $2.
library_owner() {
    if [ -n "$admindir" ]; then
        dpkg-query --admindir="$admindir" -S "*/$1" 2>/dev/null | sed -n '1s/[:,].*//p'
        return 0
    fi
    dpkg -S "*/$1" 2>/dev/null | awk -F: -v arch="$2" '$2 == arch { print $1; exit }'
}

# The one of these packages that holds library $1, if one does.
our_owner() {
    for list in "$work"/*.files; do
        if awk -F/ -v soname="$1" '$NF == soname { found = 1 } END { exit !found }' "$list"; then
            basename "$list" .files
            return 0
        fi
    done
}

is_elf() {
    [ -f "$1" ] && [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = "177ELF" ]
}

# The names of the packages in the Depends field of package $1.
depends_names() {
    dpkg-deb -f "$1" Depends | tr ',|' '\n' | sed 's/(.*//; s/[[:space:]]//g' | sed '/^$/d'
}

set -- "$packages"/*.deb
[ -f "$1" ] || {
    echo "FAIL: no package in $packages" >&2
    exit 1
}

# Unpacks package $1 into $2, and checks its md5sums there.
unpack() {
    mkdir -p "$2"
    dpkg-deb -x "$1" "$2"
    dpkg-deb --ctrl-tarfile "$1" | tar -xO ./md5sums >"$2.md5sums" 2>/dev/null ||
        fail "$1 has no md5sums"
    listed=$(awk '{ print $2 }' "$2.md5sums" | sort)
    files=$(cd "$2" && find . -type f | sed 's|^\./||' | sort)
    [ "$listed" = "$files" ] || fail "the md5sums of $1 list [$listed], it holds [$files]"
    (cd "$2" && md5sum -c --quiet "$2.md5sums") >/dev/null 2>&1 ||
        fail "the md5sums of $1 do not hold"
}

# Each package unpacked beside the others; the files of each, listed.
for deb in "$@"; do
    name=$(dpkg-deb -f "$deb" Package)
    unpack "$deb" "$work/$name"
    (cd "$work/$name" && find . ! -type d | sed 's|^\./||' | sort) >"$work/$name.files"
    suffix=$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture)
    dbgsym="${deb%/*}/${name}-dbgsym_$suffix.ddeb"
    [ ! -f "$dbgsym" ] || unpack "$dbgsym" "$work/$name-dbgsym"
done

# Nothing installed is left out of the packages, nothing is in two.
DESTDIR=$work/installed cmake --install "$build" >/dev/null
(cd "$work/installed" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed.list"
sort "$work"/*.files >"$work/packaged"
doubles=$(uniq -d "$work/packaged")
[ -z "$doubles" ] || fail "in more than one package: $doubles"
missing=$(sort -u "$work/packaged" | comm -13 - "$work/installed.list")
[ -z "$missing" ] || fail "installed but in no package: $missing"
module_files=$(grep -v -e '^usr/share/doc/tavo-vpnpassthrough/' \
    -e '^usr/share/lintian/overrides/tavo-vpnpassthrough$' "$work/tavo-vpnpassthrough.files") || :
[ "$module_files" = "usr/lib/webapi/TAVO.Core.Security.VPNPassthrough.so" ] ||
    fail "the module's package holds: $module_files"

for deb in "$@"; do
    name=$(dpkg-deb -f "$deb" Package)
    arch=$(dpkg-deb -f "$deb" Architecture)
    root=$work/$name

    etc=$(grep '^etc/' "$work/$name.files" | sed 's|^|/|') || :
    conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null | sort) || conffiles=""
    [ "$etc" = "$conffiles" ] ||
        fail "$name: the files below /etc are [$etc], its conffiles [$conffiles]"

    depends=$(depends_names "$deb")
    while read -r file; do
        is_elf "$root/$file" || continue
        machine=$(elf_arch "$root/$file")
        [ "$machine" = "$arch" ] || fail "$name: $file is built for $machine, the package for $arch"
        if readelf -S "$root/$file" | grep -q -e ' \.symtab' -e ' \.debug_info'; then
            fail "$name: $file is not stripped"
        fi
        id=$(readelf -n "$root/$file" | sed -n 's/.*Build ID: //p')
        debug=$(printf '%s' "$id" | sed 's|^..|&/|').debug
        debug=$work/$name-dbgsym/usr/lib/debug/.build-id/$debug
        if [ -z "$id" ] || ! readelf -S "$debug" 2>/dev/null | grep -q ' \.debug_info'; then
            fail "$name: no debug information for $file (build ID ${id:-none}) in $name-dbgsym"
        fi
        for soname in $(readelf -d "$root/$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            owner=$(our_owner "$soname")
            [ -n "$owner" ] || owner=$(library_owner "$soname" "$arch")
            if [ -z "$owner" ]; then
                fail "$name: no package holds $soname, which $file needs"
            elif [ "$owner" != "$name" ] && ! printf '%s\n' "$depends" | grep -qx "$owner"; then
                fail "$name: $file needs $soname of $owner, which Depends does not name"
            fi
        done
    done <"$work/$name.files"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok: $# packages: every installed file in one, Architecture, Depends, conffiles, debug symbols"
