#!/bin/sh
# Benchmarks of the VPN passthrough module: what each request costs beside
# the child processes it has to run, and beside what appliance firmware
# commonly does.
#
#   bench/run.sh SRC BUILD
#
# Builds SRC in release mode into BUILD (with -DTAVO_BENCH=ON), lays out an
# appliance root, runs the measurements inside the emulated appliance
# (device/appliance.sh) and prints one table: case, our figure, the anchor's
# figure, their ratio, the goal and the verdict. Every ratio compares two
# figures measured side by side in the same run; the times themselves only
# show the scale. The table is also written, with the machine's core count
# and the date, to SRC/bench/RESULTS.md. Needs root (or unprivileged user
# namespaces), Google Benchmark, hyperfine and GNU time. Exits 1 when a goal
# is missed, 2 when the run itself failed.
set -eu

die() {
    printf 'bench: %s\n' "$*" >&2
    exit 2
}

[ $# -eq 2 ] || die "usage: bench/run.sh SRC BUILD"
src=$(cd "$1" && pwd) || die "no source tree at $1"
mkdir -p "$2"
build=$(cd "$2" && pwd)
[ -f "$src/bench/CMakeLists.txt" ] || die "$src has no bench/"
for tool in cmake hyperfine strip; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (Debian packages: cmake hyperfine binutils)"
done
[ -x /usr/bin/time ] || die "GNU time is missing (Debian package: time)"

started=$(date +%s)
out=$build/bench/out
root=$build/bench/rootfs
mkdir -p "$out"
log=$out/build.log

generator=""
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator="-G Ninja"
fi
printf 'bench: building %s in release mode into %s\n' "$src" "$build" >&2
# shellcheck disable=SC2086 # the generator option is one or two words
cmake -S "$src" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release -DTAVO_BENCH=ON >"$log" 2>&1 ||
    die "configuring failed, see $log"
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vpnpassthrough networkinterfaces \
    tavo-webapi tavo-listen bench_requests bench_service bench_call >>"$log" 2>&1 || die "the build failed, see $log"
rm -rf "$root"
DESTDIR=$root cmake --install "$build" >>"$log" 2>&1 || die "installing the appliance root failed, see $log"

rows=$out/rows.tsv
: >"$rows"
printf 'bench: measuring inside the emulated appliance (logs in %s)\n' "$out" >&2
"$src/device/appliance.sh" --root "$root" --state "$build/bench/state" --fresh exec -- \
    sh "$src/bench/inside.sh" "$src" "$build" "$out" || die "the measurements failed, see $out"

# Sizes of stripped copies; the build keeps its symbols.
size_row() {
    copy=$out/stripped
    strip --strip-all -o "$copy" "$1" || die "cannot strip $1"
    bytes=$(wc -c <"$copy")
    rm -f "$copy"
    printf 'ROW\tStripped size: %s\t%s KiB\t—\t—\t—\tinfo\n' "$2" "$(((bytes + 512) / 1024))" >>"$rows"
}
size_row "$build/modules/TAVO.Core.Security.VPNPassthrough.so" "the module (TAVO.Core.Security.VPNPassthrough.so)"
size_row "$build/modules/TAVO.Core.Network.Interfaces.so" "TAVO.Core.Network.Interfaces.so"
size_row "$build/lib/libtavocore.so.6" "libtavocore.so.6"
size_row "$build/lib/libtavoapinetwork.so" "libtavoapinetwork.so"
size_row "$build/lib/libwebapi-ZEM5.so" "libwebapi-ZEM5.so"
size_row "$build/bin/tavo-webapi" "tavo-webapi"
size_row "$build/lib/libtavo-webapi-http.so" "libtavo-webapi-http.so (serve, call --socket)"

seconds=$(($(date +%s) - started))
cores=$(nproc)
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
table=$out/table.md
awk -F '\t' '
    BEGIN {
        print "| case | ours | anchor | ratio | goal | result |"
        print "|---|---|---|---|---|---|"
    }
    $1 == "ROW" { printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }
' "$rows" >"$table"
failed=$(awk -F '\t' '$1 == "ROW" && $7 == "FAIL"' "$rows" | wc -l)

{
    printf '# Benchmark results\n\n'
    tick='`'
    printf '%sbench/run.sh%s on %s: %s cores (%s), Linux %s; the run took %s s.\n\n' "$tick" "$tick" \
        "$(date -u '+%Y-%m-%d %H:%M UTC')" "$cores" "${model:-unknown}" "$(uname -r)" "$seconds"
    cat <<'EOF'
Every ratio compares two figures measured side by side in the same run (the
two sides interleaved, medians of repeated runs); the times only show the
scale of this machine. The floor is one bare posix_spawn of
`/sbin/iptables-save -t nat`, its output read to the end, and the wait: the
child process every request has to run. "times faster" rows give the
anchor's time over ours. The HTTP rows run `tavo-webapi serve --threads 32`,
as many requests at once as the in-process side has threads (the service's
default is 8). "A bare request to another process" is one byte over a Unix
socket to a server of a few lines that runs the same request and answers one
byte: no service can answer sooner, and what it costs beyond in-process is
this machine's price of waking a client that sleeps while its request runs.
The rows against the floor and the 1-client rows are measured twice. "All
on one CPU" has the client, the service, the in-process side and every
child they start on one CPU, as on a single-core appliance: no wake-up
crosses CPUs, and the ratio is what the request or the service itself adds,
so the goal is held there. "Across CPUs" leaves the placing to the
scheduler; there the price of waking a halted virtual CPU comes on top and
moves from run to run (at 100,000 rules the dump alone takes up to a third
longer when it and its reader land on two CPUs), and the rows are shown for
it. The rows of a process with 1 GiB touched run on one CPU only. The CGI
pipeline is set against the request across CPUs, where its two children can
run at once.

EOF
    cat "$table"
} >"$src/bench/RESULTS.md"

cat "$table"
printf '\nbench: %s cores, %s s, %s goal(s) missed; written to bench/RESULTS.md\n' "$cores" "$seconds" "$failed" >&2
[ "$failed" -eq 0 ] || exit 1
