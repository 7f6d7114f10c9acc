#!/bin/sh
# The measurements of bench/run.sh, run inside the emulated appliance as root:
#
#   inside.sh SRC BUILD OUT
#
# Appends the result rows to OUT/rows.tsv; each program's own report goes to
# OUT/<name>.log.
set -eu

src=$1
build=$2
out=$3
rows=$out/rows.tsv
bench=$build/bench
status_api=TAVO.Core.Security.VPNPassthrough.Status
mkdir -p "$out/run"

say() { printf 'bench: %s\n' "$*" >&2; }

# The per-rule peer script is bound over the real one's path, which hides the
# real one from it: what is bound is a stub that says where the real one is
# and runs the peer in its own shell.
peer=$out/run/peer_iptables_security.sh
quoted=$(printf '%s\n' "$src" | sed "s/'/'\\\\''/g")
{
    printf '#!/bin/sh\n'
    printf "FW_SECURITY_SCRIPT='%s/platform/fw_security/iptables_security.sh'\n" "$quoted"
    printf ". '%s/bench/peer_iptables_security.sh'\n" "$quoted"
} >"$peer"
chmod 755 "$peer"

say "in-process requests against their floors (Google Benchmark)"
"$bench/bench_requests" --modules "$build/modules" --webapi "$build/bin/tavo-webapi" \
    --peer-script "$peer" --run-dir "$out/run" \
    ${BENCH_SCALE:+--scale "$BENCH_SCALE"} >>"$rows" 2>"$out/requests.log"

# Whole processes, as a CGI or a shell would start them. hyperfine runs the
# commands one after the other; five rounds of it interleave them, and the
# figure of each is the median of its round medians.
say "whole processes (hyperfine)"
: >"$out/whole.csv"
for round in 1 2 3 4 5; do
    hyperfine -N --style none --warmup 3 --runs 30 --export-csv "$out/round.csv" \
        -n floor "/sbin/iptables-save -t nat" \
        -n pipeline "sh -c \"iptables-save -t nat | grep -q -- '-j DNAT'\"" \
        -n call "$build/bin/tavo-webapi call --modules $build/modules $status_api get" \
        -n host_only "$bench/bench_call $build/modules $status_api get" \
        >>"$out/whole.log" 2>&1
    # command,mean,stddev,median,...: the names hold no comma.
    awk -F, -v round="$round" 'NR > 1 { print round "," $1 "," $4 }' "$out/round.csv" >>"$out/whole.csv"
done
awk -F, '
    function median(name,    n, i, j, t, v) {
        n = 0
        for (i = 1; i <= count; i++) if (cmd[i] == name) v[++n] = t_of[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function ms(s) { return sprintf(s >= 0.01 ? "%.1f ms" : "%.2f ms", s * 1000) }
    function row(title, a, b) {
        printf "ROW\t%s\t%s\t%s\t%.2f×\t—\tinfo\n", title, ms(m[a]), ms(m[b]), m[a] / m[b]
    }
    { count++; cmd[count] = $2; t_of[count] = $3 }
    END {
        m["floor"] = median("floor"); m["pipeline"] = median("pipeline")
        m["call"] = median("call"); m["host_only"] = median("host_only")
        row("Whole process: tavo-webapi call (status) vs the floor as a process", "call", "floor")
        row("Whole process: tavo-webapi call (status) vs the CGI pipeline", "call", "pipeline")
        row("Whole process: the same call from a program linking only libwebapi vs the floor", "host_only", "floor")
    }
' "$out/whole.csv" >>"$rows"

say "the service over HTTP against in-process requests"
"$bench/bench_service" --webapi "$build/bin/tavo-webapi" --modules "$build/modules" --run-dir "$out/run" \
    ${BENCH_SCALE:+--scale "$BENCH_SCALE"} >>"$rows" 2>"$out/service.log"
