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
# is missed, 2 when the run itself failed. BENCH_ONLY=page measures the
# page's rows alone and prints them, leaving RESULTS.md as it is.
set -eu

die() {
    printf 'bench: %s\n' "$*" >&2
    exit 2
}

[ $# -eq 2 ] || die "usage: bench/run.sh SRC BUILD"
case "${BENCH_ONLY:-}" in
"" | page) ;;
*) die "BENCH_ONLY is page or nothing, not $BENCH_ONLY" ;;
esac
src=$(cd "$1" && pwd) || die "no source tree at $1"
mkdir -p "$2"
build=$(cd "$2" && pwd)
[ -f "$src/bench/CMakeLists.txt" ] || die "$src has no bench/"
for tool in cmake cpack hyperfine dpkg-deb readelf; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (Debian packages: cmake hyperfine dpkg binutils)"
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
cmake --build "$build" -j "${BENCH_JOBS:-2}" --target vpnpassthrough networkinterfaces firewallcounters \
    tavo-webapi tavo-listen iptables_security bench_requests bench_service bench_call www_gz \
    tavo-webapi-man tavo-listen-man debian_changelog \
    >>"$log" 2>&1 || die "the build failed, see $log"
rm -rf "$root"
DESTDIR=$root cmake --install "$build" >>"$log" 2>&1 || die "installing the appliance root failed, see $log"

rows=$out/rows.tsv
: >"$rows"
printf 'bench: measuring inside the emulated appliance (logs in %s)\n' "$out" >&2
"$src/device/appliance.sh" --root "$root" --state "$build/bench/state" --fresh exec -- \
    sh "$src/bench/inside.sh" "$src" "$build" "$out" ${BENCH_ONLY:+"$BENCH_ONLY"} ||
    die "the measurements failed, see $out"

if [ -n "${BENCH_ONLY:-}" ]; then
    awk -F '\t' '$1 == "ROW" { printf "| %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7 }' "$rows"
    printf 'bench: the %s rows alone, in %s s; bench/RESULTS.md left as it is\n' "$BENCH_ONLY" \
        "$(($(date +%s) - started))" >&2
    ! grep -q "$(printf '\tFAIL$')" "$rows" || exit 1
    exit 0
fi

# What the packages put on the device, per architecture (bench/sizes.sh).
sizes=$out/sizes.md
"$src/bench/sizes.sh" "$src" "$build/sizes" >"$sizes" || die "measuring the sizes failed"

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
# The long run of power cuts writes a section of its own (./tavo bench
# --power-cuts N), kept here.
kept=$(sed -n '/^## Power cuts of the booted machine/,$p' "$src/bench/RESULTS.md" 2>/dev/null || :)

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
it. The rows of a process with 1 GiB touched, and the update at 64 against
1 interfaces and against the per-rule peer, run on one CPU only. The CGI
pipeline is set against the request across CPUs, where its two children can
run at once.

The floor of an update is what no update can do without, run bare from the
benchmark in the same placement as the update: the capability check's
`iptables-save -t nat`; `iptables-save` and `ip6tables-save`, and
`iptables-restore --noflush` and `ip6tables-restore --noflush` of exactly
the rule sets the firewall script applies in that state (recorded from a run
of the script); and a settings file written, synced, renamed into place and
its folder synced, the two syncs that make a replacement durable. An update
that turns a switch off is set against that floor and one `conntrack -D` of
a mark, for which the kernel walks its whole connection table. The whole
processes run in both placements too; the goal is held on one CPU. The
socket call asks a `tavo-webapi serve` started for those rounds in the same
placement; the in-process call loads the modules in its own process. The
socket call's row is information: the program is C++, and "Process start"
shows what starting one with libstdc++, jsoncpp and the host library costs
beside `/bin/true` (`bench_call --start`), most of it glibc's CPUID probes,
which trap to this virtual machine's hypervisor and not on an appliance's
CPU.

The page rows load the management page with 64 groups in Chromium (a fresh
browser context each round, over HTTPS) until every group shows its stored
switches and the counts, against a script that makes the same requests
(the files, three API calls at once, then the batch of every group's
settings beside the counters) over as many connections as Chromium opens;
the second sets that batch, sent again by a bare script inside the page,
against the script's (`bench/NOTES.md`, "The page ready in Chromium").

EOF
    cat "$table"
    cat <<'EOF'

## Sizes

What the packages put on the device (`bench/sizes.sh`): each file as the
packages hold it, stripped (its debug information is in the -dbgsym
package), from a release build with debug information of the source as it
stands, and the packages (.deb, xz) themselves. aarch64 and mips builds
align each segment of a file to 64 KiB (`-z max-page-size`), so that they
load on a kernel with any page size (4, 16 or 64 KiB); the "4 KiB pages"
columns are the same build with `-DTAVO_MAX_PAGE_SIZE=4096`, which cannot be
loaded by a kernel with larger pages. The padding is zeros: the packages,
like a compressed firmware image (squashfs, UBIFS), hardly grow with it, so
the builds keep the toolchain's alignment; 4 KiB is for a root stored
uncompressed on a device whose kernel is known to use 4 KiB pages.

EOF
    cat "$sizes"
    [ -z "$kept" ] || printf '\n%s\n' "$kept"
} >"$src/bench/RESULTS.md"

cat "$table"
printf '\nbench: %s cores, %s s, %s goal(s) missed; written to bench/RESULTS.md\n' "$cores" "$seconds" "$failed" >&2
[ "$failed" -eq 0 ] || exit 1
