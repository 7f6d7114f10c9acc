#!/bin/sh
# Sizes of what the packages put on the device, per architecture: the native
# one, and each cross target whose toolchain file (cmake/toolchain-T.cmake)
# and compiler are there. Each is a release build with debug information,
# as the packages are made, of what the packages hold; the files are
# measured as the packages hold them (stripped, the debug information in
# the -dbgsym packages), and the packages themselves. Where the toolchain
# aligns the files' segments to more than 4 KiB (-z max-page-size: 64 KiB on
# aarch64 and mips), a second build with 4 KiB shows what that costs.
#
#   sizes.sh SRC OUT        prints a Markdown table; builds in OUT/<variant>/
set -eu

die() {
    printf 'sizes: %s\n' "$*" >&2
    exit 2
}

[ $# -eq 2 ] || die "usage: bench/sizes.sh SRC OUT"
src=$(cd "$1" && pwd) || die "no source tree at $1"
mkdir -p "$2"
out=$(cd "$2" && pwd)
rows=$out/sizes.tsv
: >"$rows"

files="usr/lib/webapi/TAVO.Core.Security.VPNPassthrough.so
usr/lib/webapi/TAVO.Core.Network.Interfaces.so usr/lib/libtavocore.so.6 usr/lib/libtavoapinetwork.so
usr/lib/libwebapi-ZEM5.so usr/lib/tavo-webapi/libtavo-webapi-http.so usr/bin/tavo-webapi usr/bin/tavo-listen"

# Builds variant $1 (its column's title $2) in OUT/$1 (the rest: cmake
# options), makes its packages and adds the sizes to the rows.
measure() {
    dir=$out/$1
    variant=$2
    shift 2
    log=$dir.log
    printf 'sizes: building %s\n' "$variant" >&2
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF "$@" \
        >"$log" 2>&1 || die "configuring $variant failed, see $log"
    cmake --build "$dir" -j "$(nproc)" >>"$log" 2>&1 || die "building $variant failed, see $log"
    rm -rf "$dir/packages" "$dir/root"
    (cd "$dir" && cpack -G DEB) >>"$log" 2>&1 || die "packing $variant failed, see $log"
    for deb in "$dir"/packages/*.deb; do
        dpkg-deb -x "$deb" "$dir/root"
    done
    total=0
    for file in $files; do
        bytes=$(wc -c <"$dir/root/$file") || die "$variant: no $file in the packages"
        total=$((total + bytes))
        printf '%s\t%s\t%s\n' "$variant" "${file##*/}" "$bytes" >>"$rows"
    done
    printf '%s\tall eight files\t%s\n' "$variant" "$total" >>"$rows"
    for deb in "$dir"/packages/*.deb; do
        printf '%s\t%s package (.deb)\t%s\n' "$variant" "$(dpkg-deb -f "$deb" Package)" \
            "$(wc -c <"$deb")" >>"$rows"
    done
}

# Measures variant $1 and, when its segments are aligned to more than
# 4 KiB, the same with 4 KiB pages ("$1, 4 KiB pages", in OUT/$1-4k).
measure_both() {
    name=$1
    shift
    measure "$name" "$name" "$@"
    align=$(readelf -lW "$out/$name/root/usr/lib/webapi/TAVO.Core.Security.VPNPassthrough.so" |
        awk '$1 == "LOAD" { print $NF; exit }')
    [ "$((align))" -gt 4096 ] || return 0
    measure "$name-4k" "$name, 4 KiB pages" "$@" -DTAVO_MAX_PAGE_SIZE=4096
}

measure_both "$(uname -m)"
for toolchain in "$src"/cmake/toolchain-*.cmake; do
    [ -f "$toolchain" ] || continue
    target=${toolchain##*/toolchain-}
    target=${target%.cmake}
    triplet=$(sed -n 's/^set(TAVO_CROSS_TRIPLET \(.*\))$/\1/p' "$toolchain")
    if ! command -v "$triplet-g++" >/dev/null 2>&1; then
        printf 'sizes: no %s-g++: %s left out\n' "$triplet" "$target" >&2
        continue
    fi
    sysroot=$src/build-$target/sysroot
    sh "$src/cmake/sysroot.sh" "$target" "$sysroot" >&2 || die "no sysroot for $target"
    measure_both "$target" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_SYSROOT="$sysroot"
done

# One row per file, one column per variant, in KiB.
awk -F '\t' '
    !($1 in seen) { seen[$1] = 1; variants[++nv] = $1 }
    !($2 in known) { known[$2] = 1; items[++ni] = $2 }
    { size[$1, $2] = $3 }
    END {
        line = "| file |"; rule = "|---|"
        for (v = 1; v <= nv; v++) { line = line " " variants[v] " |"; rule = rule "---|" }
        print line; print rule
        for (i = 1; i <= ni; i++) {
            line = "| " items[i] " |"
            for (v = 1; v <= nv; v++)
                line = line sprintf(" %.1f KiB |", size[variants[v], items[i]] / 1024)
            print line
        }
    }' "$rows"
