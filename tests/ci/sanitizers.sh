#!/bin/sh
# The test suite built with AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer: the unit tests, the module tests inside the
# emulated appliance and the fault-injection runs through fiu-run.
#
#   sanitizers.sh SRC BUILD
#
# gcc builds it: it is the product's compiler, and its shared runtime
# (libasan) is on the loader's path, so the programs, the dlopen'ed modules
# and the programs the tests start all share one runtime without run paths.
# Exit status: non-zero when configuring, building or any test fails.
set -eu

usage() {
    printf 'usage: %s SRC BUILD\n' "$0" >&2
    exit 2
}

[ $# -eq 2 ] || usage
src=$(cd "$1" && pwd)
mkdir -p "$2"
build=$(cd "$2" && pwd)
jobs=${TAVO_CI_JOBS:-2}

# -Wno-error=maybe-uninitialized: gcc 12 sees uninitialized members in
# <regex> once the sanitizers instrument it (a known false positive of that
# compiler); the warning still shows.
# -O1, as the sanitizers' own guides advise: their checks are the same, and
# the build takes about half the time of -O2's (184 s against 350 on two
# CPUs), which is most of this suite's.
cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    -DTAVO_TESTS=ON -DTAVO_SANITIZE=address,undefined
cmake --build "$build" -j "$jobs"

# verify_asan_link_order=0: fiu-run preloads its helper ahead of libasan;
#   the helper replaces no allocation function, so the order is harmless.
# exitcode=23: a sanitizer report ends a program with a status of its own,
#   never one that a test expects from the program (tavo-webapi exits 1
#   for a module's error).
# The suppressions cover allocations outside the project only.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:exitcode=23:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
LSAN_OPTIONS=suppressions=$src/tests/ci/lsan.supp:print_suppressions=0
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

# The module tests' fixture (module.rootfs) installs the appliance root.
cd "$build"
ctest --output-on-failure -j "$jobs"
