#!/bin/sh
# The fuzz targets of tests/fuzz, each fuzzing from its committed corpus for
# SECONDS (default 20), two at a time.
#
#   fuzz.sh SRC BUILD [SECONDS]
#
# clang builds the whole tree with AddressSanitizer and
# UndefinedBehaviorSanitizer so that the fuzzer sees into the libraries and
# the sanitizers check them; the shared libraries then need clang's shared
# sanitizer runtime (-shared-libsan). Only the fuzz targets and what they
# link are built. What the runs find stays in BUILD/tests/fuzz/scratch (a
# failing input as NAME/crash-*). Exit status: non-zero when configuring,
# building or any fuzz run fails.
set -eu

usage() {
    printf 'usage: %s SRC BUILD [SECONDS]\n' "$0" >&2
    exit 2
}

[ $# -eq 2 ] || [ $# -eq 3 ] || usage
src=$(cd "$1" && pwd)
mkdir -p "$2"
build=$(cd "$2" && pwd)
seconds=${3:-20}
case "$seconds" in
"" | *[!0-9]*) usage ;;
esac
jobs=${TAVO_CI_JOBS:-2}

cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXE_LINKER_FLAGS=-shared-libsan \
    -DCMAKE_SHARED_LINKER_FLAGS=-shared-libsan \
    -DCMAKE_MODULE_LINKER_FLAGS=-shared-libsan \
    -DTAVO_TESTS=ON -DTAVO_FUZZ=ON -DTAVO_SANITIZE=address,undefined \
    -DTAVO_FUZZ_SECONDS="$seconds"
cmake --build "$build" -j "$jobs" --target fuzz_targets

cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" -R '^fuzz\.'
