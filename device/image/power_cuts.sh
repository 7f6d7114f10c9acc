#!/bin/sh
# The long run of power cuts (./tavo bench --power-cuts N): the machine test
# of power cuts with N cuts in all, against the aarch64 image, in a machine
# of its own per 4 cores (up to 4: TCG with 2 vCPUs each) side by side, its
# figures written to bench/RESULTS.md as the section "Power cuts of the
# booted machine" (bench/run.sh keeps it when it writes the rest).
#
#   power_cuts.sh SOURCE_DIR BUILD_DIR CUTS
set -eu
src=$1
build=$2
cuts=$3
log=$build/power-cuts.log
QEMU_LD_PREFIX=$build/sysroot
export QEMU_LD_PREFIX
started=$(date +%s)
jobs=$(($(nproc) / 4))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 4 ] || jobs=4
pids=""
j=0
while [ "$j" -lt "$jobs" ]; do
    j=$((j + 1))
    share=$((cuts / jobs))
    [ "$j" -gt $((cuts % jobs)) ] || share=$((share + 1))
    sh "$src/tests/machine/test_power_cut.sh" "$src" "$build/image" "$build/bin/tavo-qga" \
        "$build/bin/vpnprobe" "$build/power-cuts" "$share" >"$log.$j" 2>&1 &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=$?; done
seconds=$(($(date +%s) - started))
j=0
: >"$log"
while [ "$j" -lt "$jobs" ]; do
    j=$((j + 1))
    sed "s/^/machine $j: /" "$log.$j" >>"$log"
    rm -f "$log.$j"
done
cat "$log"
figures=$(awk -v cuts="$cuts" -v seconds="$seconds" -v status="$status" -v jobs="$jobs" '
    $3 == "cut" && $5 == "at" {
        n++
        for (i = 1; i <= NF; i++) {
            if ($i == "boot") boot[n] = $(i + 1) + 0
            if ($i == "cycle") cycle[n] = $(i + 1) + 0
            if ($(i + 1) == "updates") last[$2] = $i
        }
    }
    function sorted_at(a, q,   i, j, t, m) {
        for (i = 1; i <= n; i++) s[i] = a[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
        m = int(q * (n - 1)) + 1
        return s[m]
    }
    END {
        for (m in last) done += last[m]
        printf "| cuts asked | cuts passed | updates done | boot after a cut (min / median / max) | cycle (median) | whole run | result |\n"
        printf "|---|---|---|---|---|---|---|\n"
        printf "| %d | %d | %d | %d / %d / %d s | %d s | %d s | %s |\n", cuts, n, done,
            n ? sorted_at(boot, 0) : 0, n ? sorted_at(boot, 0.5) : 0, n ? sorted_at(boot, 1) : 0,
            n ? sorted_at(cycle, 0.5) : 0, seconds, status == 0 ? "every check held" : "FAILED"
    }' "$log")
results=$src/bench/RESULTS.md
kept=$(sed '/^## Power cuts of the booted machine/,$d' "$results" 2>/dev/null || :)
{
    [ -z "$kept" ] || printf '%s\n\n' "$kept"
    cat <<HEAD
## Power cuts of the booted machine

\`./tavo bench --power-cuts $cuts\` on $(nproc) cores: the aarch64 image under
qemu-system (TCG, 2 vCPUs), $jobs machines side by side, qemu SIGKILLed at a random moment within the
first ten seconds of a loop of updates through the API, then booted again
(tests/machine/test_power_cut.sh says what each boot is checked for).

HEAD
    printf '%s\n' "$figures"
} >"$results.new"
mv "$results.new" "$results"
exit "$status"
