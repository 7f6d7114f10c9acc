#!/bin/sh
# The core and web-API unit tests and the module tests (the real module in
# the real host, inside the emulated appliance) under valgrind's memcheck.
#
#   valgrind.sh SRC BUILD
#
# A plain gcc build, so that memcheck sees the product's own code generation.
# Every test runs under valgrind with its children traced, through the
# appliance launcher down to the test program and the tavo-webapi it starts;
# the system's tools the tests and the launcher run (iptables, ip, mount,
# the firewall scripts, ...) are not traced. Each traced process logs to
# BUILD/Testing/valgrind/PID.log.
# Exit status: non-zero when configuring or building fails, a test fails,
# or any traced process had a memory error or a definite leak.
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
valgrind=$(command -v valgrind) || {
    printf '%s: valgrind is not installed\n' "$0" >&2
    exit 2
}

# The tests' time bounds are stretched for valgrind's slower runs (see
# tavo_add_test in tests/CMakeLists.txt). A plain build that exists already
# (./tavo test passes its own) is used as it is, its bounds stretched for
# this run only: the bounds are no compile option, so nothing is rebuilt.
cache=$build/CMakeCache.txt
if [ -f "$cache" ]; then
    if grep -q '^TAVO_SANITIZE:STRING=.\|^CMAKE_TOOLCHAIN_FILE:' "$cache"; then
        printf '%s: %s is not a plain native build\n' "$0" "$build" >&2
        exit 2
    fi
    scale=$(sed -n 's/^TAVO_TEST_TIME_SCALE:STRING=//p' "$cache")
    trap 'cmake -S "$src" -B "$build" -DTAVO_TEST_TIME_SCALE="$scale" >/dev/null' EXIT
    cmake -S "$src" -B "$build" -DTAVO_TEST_TIME_SCALE=5 >/dev/null
else
    cmake -S "$src" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DTAVO_TESTS=ON -DTAVO_SANITIZE= -DTAVO_TEST_TIME_SCALE=5
fi
cmake --build "$build" -j "$jobs"

# The appliance root, as the module tests' fixture lays it out. The fixture
# itself stays out of the run: it is cmake, not the project, under valgrind.
DESTDIR=$build/tests/rootfs cmake --install "$build" >/dev/null

logs=$build/Testing/valgrind
rm -rf "$logs"
mkdir -p "$logs"

# Untraced, with everything they start: the system's programs. The launcher
# (sh, unshare), env and fiu-run stay traced, since the test programs and
# the tavo-webapi they start run beneath them.
skip='/bin/*,/sbin/*,/usr/sbin/*,/etc/*,/run/*,*/fw_security/*'
skip=$skip',*/mount,*/umount,*/mkdir,*/mktemp,*/touch,*/ln,*/rmdir,*/rm,*/mv,*/cat,*/sed'
skip=$skip',*/id,*/dirname,*/basename,*/sleep,*/true,*/false,*/ip,*/iptables*,*/xtables*'
skip=$skip',*/sysctl,*/nm,*/readelf,*/pgrep,*/awk,*/mawk,*/grep,*/cmake'
# The core tests' helper child is not traced either: it is the test's probe,
# not the library, and under valgrind it would miss the tests' bounds of a
# few hundred milliseconds and show valgrind's own variables and descriptors
# to the tests that look at exactly those.
skip=$skip',*/core_child'
# strace is the tests' fault injector: valgrind would run it, not the probe
# it traces, which runs beneath it untraced by valgrind like the helper child.
skip=$skip',*/strace'

# Cases that cannot hold under valgrind: it runs posix_spawn's vfork-style
# clone as a fork, so an exec that fails never reports back to the parent,
# and a program that cannot be started looks started and exits 127.
GTEST_FILTER='-Programs/Unrunnable.FailsToStart/*:Spawn.SearchPathOnlyWhenAsked'
GTEST_FILTER=$GTEST_FILTER':Device/SupportTest.AllMethodsAgree/DumpMissing'
GTEST_FILTER=$GTEST_FILTER':Device/SupportTest.AllMethodsAgree/DumpNotExecutable'
GTEST_FILTER=$GTEST_FILTER':Matrix/FaultTest.AnswerLogsFilesAndRecovery/ScriptNotExecutable'
# The sweep of an update's system calls cannot fit: it starts the host some
# 400 times, seconds each under valgrind, and the host it sweeps runs under
# strace, which valgrind leaves untraced, so valgrind would see none of it.
GTEST_FILTER=$GTEST_FILTER':SweepTest.*'
export GTEST_FILTER

# --child-silent-after-fork: a child between fork and exec (the shell's
# subshells, a spawn about to exec) would add a log of its own for nothing;
# whatever it execs and is traced logs as usual.
options="--tool=memcheck --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1"
options="$options --num-callers=40 --trace-children=yes --trace-children-skip=$skip"
options="$options --child-silent-after-fork=yes --suppressions=$src/tests/ci/valgrind.supp"
options="$options --log-file=$logs/%p.log"

# The firewall's and the VPN tests stay out: they test the firewall script
# and the kernel's firewall with the system's tools and third-party daemons
# (strongSwan, xl2tpd, pptpd), which are not the project's to trace, and the
# module they call through the host is the one the module tests run here.
status=0
cd "$build"
ctest -T memcheck --output-on-failure -j "$jobs" \
    --overwrite "MemoryCheckCommand=$valgrind" \
    --overwrite "MemoryCheckCommandOptions=$options" \
    -R '^(core|webapi|module)\.' -E '^module\.(rootfs|shellcheck)$' -FS appliance_root ||
    status=$?

# The exit code alone misses a child whose test expects it to exit 1 (as
# tavo-webapi does for a module's error): the logs do not.
found=0
for log in "$logs"/*.log; do
    [ -f "$log" ] || continue
    if grep -q 'ERROR SUMMARY: [1-9]' "$log"; then
        printf '\n==== %s\n' "$log" >&2
        cat "$log" >&2
        found=$((found + 1))
    fi
done
if [ "$found" -gt 0 ]; then
    printf '%s: memcheck errors in %d processes (logs above)\n' "$0" "$found" >&2
    status=1
fi
exit "$status"
