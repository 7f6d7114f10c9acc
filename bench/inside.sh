#!/bin/sh
# The measurements of bench/run.sh, run inside the emulated appliance as root:
#
#   inside.sh SRC BUILD OUT [page]
#
# Appends the result rows to OUT/rows.tsv; each program's own report goes to
# OUT/<name>.log. With "page", only the page's rows.
set -eu

src=$1
build=$2
out=$3
rows=$out/rows.tsv
bench=$build/bench
status_api=TAVO.Core.Security.VPNPassthrough.Status
mkdir -p "$out/run"

say() { printf 'bench: %s\n' "$*" >&2; }
die() {
    say "$*"
    exit 1
}

# The per-rule peer script is bound over the real one's path: what is bound
# is a stub that runs the peer in its own shell.
peer=$out/run/peer_iptables_security.sh
quoted=$(printf '%s\n' "$src" | sed "s/'/'\\\\''/g")
{
    printf '#!/bin/sh\n'
    printf ". '%s/bench/peer_iptables_security.sh'\n" "$quoted"
} >"$peer"
chmod 755 "$peer"

# The page in Chromium against a script making its requests (bench_page.mjs),
# when the browser tests' tools are there.
page_rows() {
    chromium=$(command -v chromium || true)
    if command -v node >/dev/null 2>&1 && [ -n "$chromium" ] &&
        [ -f "$src/node_modules/playwright-core/package.json" ]; then
        say "the page in Chromium against the same requests from a script"
        node "$src/bench/bench_page.mjs" "$build/bin/tavo-webapi" "$build/modules" \
            /usr/share/tavo-webapi/www "$chromium" "$out/run" >>"$rows" 2>"$out/page.log"
    else
        say "the page's row left out: node, chromium or playwright-core is missing (./tavo setup)"
    fi
}

# The page's rows alone (bench/run.sh with BENCH_ONLY=page).
if [ "${4:-}" = page ]; then
    page_rows
    exit 0
fi

say "in-process requests against their floors (Google Benchmark)"
"$bench/bench_requests" --modules "$build/modules" --webapi "$build/bin/tavo-webapi" \
    --peer-script "$peer" --run-dir "$out/run" \
    ${BENCH_SCALE:+--scale "$BENCH_SCALE"} >>"$rows" 2>"$out/requests.log"

# Whole processes, as a CGI or a shell would start them. hyperfine runs the
# commands one after the other; five rounds of it interleave them, and the
# figure of each is the median of its round medians. The rounds run in both
# placements of the rows against the floor: across CPUs, and all on one CPU
# (hyperfine, everything it starts and the service the socket call asks, on
# the last CPU this shell may use, which is the one bench_requests picks),
# where the goal is held.
say "whole processes (hyperfine)"
one_cpu=$(taskset -c -p $$ | sed 's/.*[ ,-]//')
whole_socket=$out/run/whole.sock
: >"$out/whole.csv"
for placement in across one; do
    pin=""
    [ "$placement" = across ] || pin="taskset -c $one_cpu"
    rm -f "$whole_socket"
    # shellcheck disable=SC2086 # the pin is a command and its arguments, or nothing
    $pin "$build/bin/tavo-webapi" serve --modules "$build/modules" --socket "$whole_socket" \
        >>"$out/whole.log" 2>&1 &
    service=$!
    tries=0
    until "$build/bin/tavo-webapi" call --socket "$whole_socket" "$status_api" get >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ "$tries" -ge 100 ] || ! kill -0 "$service" 2>/dev/null; then
            die "the service for the socket call did not answer (see $out/whole.log)"
        fi
        sleep 0.1
    done
    for _ in 1 2 3 4 5; do
        # shellcheck disable=SC2086 # the pin is a command and its arguments, or nothing
        $pin hyperfine -N --style none --warmup 3 --runs 30 --export-csv "$out/round.csv" \
            -n floor "/sbin/iptables-save -t nat" \
            -n pipeline "sh -c \"iptables-save -t nat | grep -q -- '-j DNAT'\"" \
            -n socket_call "$build/bin/tavo-webapi call --socket $whole_socket $status_api get" \
            -n call "$build/bin/tavo-webapi call --modules $build/modules $status_api get" \
            -n host_only "$bench/bench_call $build/modules $status_api get" \
            -n c_start "/bin/true" \
            -n cxx_start "$bench/bench_call --start" \
            >>"$out/whole.log" 2>&1
        # command,mean,stddev,median,...: the names hold no comma.
        awk -F, -v key="$placement" 'NR > 1 { print key "," $1 "," $4 }' "$out/round.csv" >>"$out/whole.csv"
    done
    kill "$service"
    wait "$service" || true
done
awk -F, '
    function median(name,    n, i, j, t, v) {
        n = 0
        for (i = 1; i <= count; i++) if (cmd[i] == name) v[++n] = t_of[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function ms(s) { return sprintf(s >= 0.01 ? "%.1f ms" : "%.2f ms", s * 1000) }
    # A row of a and b of one placement; a goal of at most limit when limit is given.
    function row(title, where, a, b, limit,    r, verdict, goal) {
        r = m[where, a] / m[where, b]
        goal = "—"; verdict = "info"
        if (limit != "") { goal = "≤ " limit "×"; verdict = r <= limit + 0 ? "pass" : "FAIL" }
        printf "ROW\t%s, %s\t%s\t%s\t%.2f×\t%s\t%s\n", title, place[where], ms(m[where, a]), ms(m[where, b]), r, goal, verdict
    }
    { count++; cmd[count] = $1 "," $2; t_of[count] = $3 }
    END {
        place["one"] = "all on one CPU"; place["across"] = "across CPUs"
        for (w in place) {
            split("floor pipeline socket_call call host_only c_start cxx_start", names, " ")
            for (k in names) m[w, names[k]] = median(w "," names[k])
        }
        row("Whole process: tavo-webapi call --socket (status) to the running service vs the floor as a process", "one", "socket_call", "floor")
        row("Whole process: tavo-webapi call --socket (status) to the running service vs the floor as a process", "across", "socket_call", "floor")
        row("Whole process: tavo-webapi call --socket (status) to the running service vs the CGI pipeline", "across", "socket_call", "pipeline")
        row("Whole process: tavo-webapi call (status) in its own process vs the floor as a process", "one", "call", "floor")
        row("Whole process: tavo-webapi call (status) in its own process vs the floor as a process", "across", "call", "floor")
        row("Whole process: tavo-webapi call (status) in its own process vs the CGI pipeline", "across", "call", "pipeline")
        row("Whole process: the same call from a program linking only libwebapi vs the floor", "one", "host_only", "floor")
        row("Process start: a C++ program linking libwebapi (libstdc++, jsoncpp) that returns at once vs /bin/true", "one", "cxx_start", "c_start")
    }
' "$out/whole.csv" >>"$rows"

say "the service over HTTP against in-process requests"
"$bench/bench_service" --webapi "$build/bin/tavo-webapi" --modules "$build/modules" --run-dir "$out/run" \
    ${BENCH_SCALE:+--scale "$BENCH_SCALE"} >>"$rows" 2>"$out/service.log"

page_rows
