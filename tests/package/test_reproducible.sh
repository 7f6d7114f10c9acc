#!/bin/sh
# Two builds of the same source in different folders give the same bytes:
# every module, library and program, and the packages made of them. The
# source is copied twice without its history, so SOURCE_DATE_EPOCH comes
# from the time of the top CMakeLists.txt, which the copies keep; one build
# folder lies inside its source, the other beside it. Both are release
# builds with debug information, as packages are made, of what the packages
# hold (no tests), for the target the CMake options name (none: native).
#
#   test_reproducible.sh SOURCE_DIR [CMAKE_OPTION...]
set -eu

src=$(cd "$1" && pwd)
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-reproducible-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# The source tree without its history or its build folders, times kept.
copy_source() {
    mkdir -p "$1"
    for entry in "$src"/* "$src"/.[!.]*; do
        [ -e "$entry" ] || continue
        case "${entry##*/}" in build* | .git) continue ;; esac
        cp -a "$entry" "$1/"
    done
}

# Builds source $1 in folder $2 with the CMake options that follow and makes
# its packages; the files to compare are listed in $2.files.
build() {
    source=$1
    folder=$2
    shift 2
    log=$folder.log
    cmake -S "$source" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF \
        "$@" >"$log" 2>&1 || fail "configuring $source failed: $(tail -n 20 "$log")"
    cmake --build "$folder" -j "$(nproc)" >>"$log" 2>&1 ||
        fail "building $source failed: $(tail -n 20 "$log")"
    (cd "$folder" && cpack -G DEB) >>"$log" 2>&1 ||
        fail "packing $source failed: $(tail -n 20 "$log")"
    (cd "$folder" && find modules lib bin packages -maxdepth 1 -type f | sort) >"$folder.files"
}

copy_source "$work/one/source"
copy_source "$work/second-tree/src"
build "$work/one/source" "$work/one/source/build" "$@"
build "$work/second-tree/src" "$work/second-tree/elsewhere" "$@"

first=$work/one/source/build
second=$work/second-tree/elsewhere
if ! cmp -s "$first.files" "$second.files"; then
    only=$(diff "$first.files" "$second.files" | sed -n 's/^[<>] //p')
    fail "the builds made different files: $only"
fi
grep -q '\.deb$' "$first.files" || fail "no package was made"
differ=""
while read -r file; do
    cmp -s "$first/$file" "$second/$file" || differ="$differ $file"
done <"$first.files"
[ -z "$differ" ] || fail "not the same bytes:$differ"
echo "ok: $(wc -l <"$first.files") files the same from two folders: $(tr '\n' ' ' <"$first.files")"
