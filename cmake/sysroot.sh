#!/bin/sh
# Makes the sysroot of a cross build: the target's -dev packages of the
# libraries the tree links (and of its tests), extracted from Debian for the
# target's architecture, never installed on the host.
#
#   sysroot.sh TARGET DIR        TARGET: aarch64, armhf or mipsel
#
# DIR is made anew only when the package list changed since it was made
# (DIR.stamp). Only what a build and the emulator need stays: headers,
# libraries, pkg-config files and the dynamic loader; qemu-user looks up
# every absolute path of the emulated program in the sysroot first, so
# anything else there (etc/, tmp/, programs) would shadow the host's.
# Beside it, DIR.dpkg is a dpkg database of the packages in it, their files
# named where they lie in DIR: where dpkg-shlibdeps and dpkg-query
# (--admindir) find the packages and versions of the target's libraries.
set -eu

usage() {
    printf 'usage: %s aarch64|armhf|mipsel DIR\n' "$0" >&2
    exit 2
}

[ $# -eq 2 ] || usage
case "$1" in
aarch64) arch=arm64 ;;
armhf) arch=armhf ;;
mipsel) arch=mipsel ;;
*) usage ;;
esac
dir=$2

packages="libc6-dev libstdc++-12-dev libjsoncpp-dev libmicrohttpd-dev
libgnutls28-dev libgtest-dev libgmock-dev libfiu-dev"
stamp="bookworm $arch dpkg-database $(printf '%s' "$packages" | tr '\n' ' ')"
if [ -d "$dir/usr" ] && [ -d "$dir.dpkg" ] && [ "$(cat "$dir.stamp" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

# The dpkg database of the packages downloaded into $dir.new, in $dir.dpkg:
# each one installed, with its shlibs and symbols files.
package_database() {
    db=$dir.dpkg.new
    mkdir -p "$db/info" "$db/updates" "$db/control"
    for deb in "$dir.new"/var/cache/apt/archives/*.deb; do
        name=$(dpkg-deb -f "$deb" Package)
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" != same ] || name=$name:$arch
        dpkg-deb -f "$deb" | sed '1a Status: install ok installed' >>"$db/status"
        echo >>"$db/status"
        dpkg-deb -c "$deb" | awk -v root="$dir" '{
            path = substr($6, 2); sub(/\/$/, "", path)
            print (path == "" ? "/." : root path) }' >"$db/info/$name.list"
        rm -rf "$db/control"/*
        dpkg-deb -e "$deb" "$db/control"
        for file in shlibs symbols; do
            [ ! -f "$db/control/$file" ] || cp "$db/control/$file" "$db/info/$name.$file"
        done
    done
    rm -rf "$db/control"
    echo 1 >"$db/info/format" # file names qualified by architecture
    mv "$db" "$dir.dpkg"
}

mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")
rm -rf "$dir" "$dir.stamp" "$dir.new" "$dir.dpkg" "$dir.dpkg.new"
include=$(printf '%s' "$packages" | tr ' \n' ',,')
mmdebstrap --quiet --variant=extract --architectures="$arch" --include="$include" \
    --skip=cleanup/apt/cache bookworm "$dir.new"
package_database
# Everything but the loader's and the libraries' folders, the headers and
# the pkg-config files.
find "$dir.new" -mindepth 1 -maxdepth 1 ! -name lib ! -name lib32 ! -name lib64 ! -name usr \
    -exec rm -rf {} +
find "$dir.new/usr" -mindepth 1 -maxdepth 1 ! -name lib ! -name include ! -name share \
    -exec rm -rf {} +
find "$dir.new/usr/share" -mindepth 1 -maxdepth 1 ! -name pkgconfig -exec rm -rf {} +
mv "$dir.new" "$dir"
printf '%s\n' "$stamp" >"$dir.stamp"
