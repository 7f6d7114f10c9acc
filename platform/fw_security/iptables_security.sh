#!/bin/sh
# Firewall security: turns the per-interface settings files into iptables
# and ip6tables rules for VPN passthrough.
#
#   iptables_security.sh start|restart   build and apply the whole rule set
#   iptables_security.sh stop            remove this script's chains and hooks
#   iptables_security.sh status          print this script's rules in force
#                                        (the IPv6 ones after "-6")
#
# Exit status:
#   0  done
#   1  usage
#   2  a settings file could not be read; the rules in force are unchanged
#   3  the rules in force could not be read, or the new ones could not be
#      built or applied; the rules in force are unchanged
# Every failure is reported on standard error and to syslog (daemon.err).
#
# What the settings mean. For every interface of /sys/class/net the switches
# come from /etc/fw_security/<if>.conf, or from <if>.conf.tmp when that is
# the temporary file of the update in flight (an update is applied before it
# is committed; see pick_in_flight for leftovers of cut-off updates). The files
# are read exactly as the core library reads sectioned files; the switches are
# the keys pptp_passthrough_enable, ipsec_passthrough_enable and
# l2tp_passthrough_enable of section SETTINGS, and only the value "yes" is on.
# A missing file, section or key is off.
#
# A switch governs new connections that enter the appliance on its interface
# and are forwarded (after the NAT lookup), in IPv4 and in IPv6:
#   PPTP   TCP port 1723 and GRE
#   IPsec  UDP ports 500 and 4500, ESP and AH
#   L2TP   UDP port 1701
# Off: they are dropped. On: they are left to the rest of the forward path,
# and for PPTP over IPv4 the pptp conntrack helper is attached to TCP 1723
# entering on the interface, so that the GRE of a call is tracked and NATed.
# Only new connections are matched, so replies of admitted connections pass.
# The kernel's pptp helper is IPv4's alone: the GRE of an IPv6 call is, in
# each direction, a connection of its own, governed by the switch of the
# interface it enters on.
#
# Frames bridged between two ports of a bridge enter on the bridge too, when
# the device hands bridged frames to iptables (br_netfilter: the bridge role
# of the appliance does): the switches of a bridge govern what it bridges
# between its ports as well as what it routes. Those of a bridge port govern
# nothing, since whatever arrives on a port enters the IP layer on the bridge.
#
# The rule set, in filter: chain VPN_PASSTHROUGH, hooked as the first rule of
# FORWARD, sorts each new connection by its protocol, once, into the chain
# of its switch (VPN_PASSTHROUGH_PPTP, _IPSEC, _L2TP); that chain holds for
# every interface either a DROP (off) or a connection mark (on, see below).
# So the rules of an interface carry no protocol or port match, which
# iptables-restore would have to parse (and look up) again for every
# interface. In raw, IPv4 only: chain VPN_PASSTHROUGH_HELPER, hooked as the
# first rule of PREROUTING, with the helper rules. IPv6 has the same filter
# chains and rules; AH, an extension header there, is matched as one (-m ah).
# All of it is rebuilt whole by one iptables-restore --noflush and then one
# ip6tables-restore --noflush, which touch no other chain. iptables-restore
# commits table by table, raw first (raw holds the rules that can fail to
# load, the helper); ip6tables-restore has one table to commit and runs only
# once the IPv4 part went in. Should either fail, the IPv4 tables are put
# back as the run found them (see put_back_ipv4), and a failed IPv6 part has
# committed nothing: both families stay as they were.
#
# Switching off also stops tunnels that are already up: their conntrack
# entries are deleted, so their next packet is a new connection and meets
# the drop. The kernel does not record the interface a connection entered on,
# and selecting by the interface's subnet would miss everything entering on
# the WAN side (any address of the Internet) or routed in from behind another
# router. So every connection a switch admits is marked when it is admitted:
# bits 16-31 of its connection mark become ifindex * 4 + switch (1 PPTP,
# 2 IPsec, 3 L2TP), the other bits are left alone, the same in both families.
# Connections the pptp helper expects (the GRE of a call) inherit their
# control connection's mark. The marks of the previous run are read back from
# the rules in force, so the state lives exactly as long as the rules do; a
# mark that was in force and is no longer is deleted with `conntrack -D
# --mark`, where conntrack is installed: given no family, it deletes the
# connections of both. A deletion that fails is reported (daemon.warning) but
# does not fail the run: the new rules are in force by then. Interfaces with
# an ifindex above 8191 do not fit the field: they are not marked, and
# switching them off stops only new connections.
#
# A run starts the same processes whatever the number of interfaces; which
# ones, and what each costs, is in the benchmark's notes (bench/NOTES.md).
#
# Sourced by another script for its functions (see the end), it defines
# them and runs nothing.
set -u

CONF_DIR=${FW_SECURITY_CONF_DIR:-/etc/fw_security}
NET_DIR=${FW_SECURITY_NET_DIR:-/sys/class/net}
# Seconds iptables-restore waits for the xtables lock; the caller bounds the
# whole run to a minute.
LOCK_WAIT=${FW_SECURITY_LOCK_WAIT:-10}
FILTER_CHAIN=VPN_PASSTHROUGH
RAW_CHAIN=VPN_PASSTHROUGH_HELPER
MARK_MASK=0xffff0000
# The rule set's builder (see run_apply), installed beside this script.
APPLY=/etc/fw_security/sysconf/iptables_security_apply
PROG=iptables_security.sh
nl='
'

log() {
    priority=$1
    shift
    printf '%s: %s\n' "$PROG" "$*" >&2
    command -v logger >/dev/null 2>&1 || return 0
    # One syslog line per report, whatever the tools printed.
    rest=$*
    line=""
    while :; do
        case "$rest" in
        *"$nl"*)
            first=${rest%%"$nl"*}
            line="$line$first; "
            rest=${rest#"$first$nl"}
            ;;
        *) break ;;
        esac
    done
    logger -p "daemon.$priority" -t "$PROG" -- "$line$rest" 2>/dev/null || :
}

fail() {
    status=$1
    shift
    log err "$*"
    exit "$status"
}

# ---- the awk programs ----
#
# Each program reads on standard input the output of iptables-save, a line
# "=6" and the output of ip6tables-save (run_awk puts them there; see
# AWK_ROLLBACK for its own), and is given fchain and rchain, this script's
# top chains in filter and raw, and wait. The programs that change
# rules pipe them into iptables-restore and ip6tables-restore themselves,
# through a sh that execs the tool. What each prints, line by line, and what
# the shell does with it:
#
# AWK_STOP, for stop: removes this script's hooks and chains, and only those,
#   IPv4's first; a family that has none of them gets no restore. Prints
#   what the restores printed; exit status 0, or 4 when iptables-restore
#   failed, 5 when ip6tables-restore did (the shell puts the IPv4 tables back
#   for both).
# AWK_ROLLBACK, for put_back_ipv4, on the output of iptables-save before the
#   run, a line "=now" and its output now: puts this script's hooks and
#   chains of each table back as they were before, where they differ now.
#   Prints what iptables-restore printed; exit status 0, or 4 when it failed.
# AWK_STATUS, for status: this script's hooks and rules, one a line as
#   "-t TABLE RULE", the IPv6 ones as "-6 -t TABLE RULE". The shell passes
#   them on as they are.
#
# start and restart, which run on every update, read the rules in force and
# build and apply the rule set with a compiled program instead,
# iptables_security_apply (see run_apply): an awk run, a shell around each
# restore and a fork around each tool cost more than the restores themselves
# at a few interfaces (bench/NOTES.md).

# Reading of iptables-save output, shared by the programs below. A line
# "=NAME" starts the dump NAME; the first one is "4". For each dump and for
# the filter and raw tables: which of this script's chains exist, how many
# hooks jump to its top chain and where in the built-in chain they stand;
# with keep set, the rules of this script's chains.
AWK_SAVED='
BEGIN {
    # The chain of each switch (1 PPTP, 2 IPsec, 3 L2TP).
    nswitch = split("PPTP IPSEC L2TP", suffix, " ")
    chains["filter"] = 1 + nswitch
    chain["filter", 1] = fchain
    for (s = 1; s <= nswitch; s++) {
        switch_chain[s] = fchain "_" suffix[s]
        chain["filter", 1 + s] = switch_chain[s]
    }
    chains["raw"] = 1
    chain["raw", 1] = rchain
    for (t in chains)
        for (k = 1; k <= chains[t]; k++) mine[t, chain[t, k]] = 1
    top["filter"] = fchain
    builtin["filter"] = "FORWARD"
    top["raw"] = rchain
    builtin["raw"] = "PREROUTING"
    dump = "4"
}
function hook_line(line) { return line == "-A " builtin[table] " -j " top[table] }
# The chain a rule line is appended to, "" for any other line.
function rule_chain(line,    rest) {
    if (substr(line, 1, 3) != "-A ") return ""
    rest = substr(line, 4)
    return substr(rest, 1, index(rest " ", " ") - 1)
}
function saved_line(line,    c) {
    if (line ~ /^#/) return
    if (line ~ /^=/) { dump = substr(line, 2); table = ""; return }
    if (line ~ /^\*/) { table = substr(line, 2); return }
    if (!(table in top)) return
    if (substr(line, 1, 1) == ":") {
        c = substr(line, 2, index(line " ", " ") - 2)
        if ((table, c) in mine) exists[dump, table, c] = 1
        return
    }
    c = rule_chain(line)
    if (c == builtin[table]) {
        place[dump, table]++
        if (hook_line(line)) hook_at[dump, table, ++hooks[dump, table]] = place[dump, table]
        return
    }
    # Only a rollback puts rules back; the filter rules are many.
    if (keep && ((table, c) in mine)) rule[dump, table, c, ++rules[dump, table, c]] = line
}
function restore_cmd(tool) { return "exec " tool " -w " wait " --noflush 2>&1" }
'

# stop: the removal of this script's hooks and chains.
# shellcheck disable=SC2016 # an awk program, expanded by awk
AWK_STOP=$AWK_SAVED'
{ saved_line($0) }
# Writes the removal of what dump d has in table t to cmd; 1 when there was any.
function remove(d, t, cmd,    any, h, k) {
    any = hooks[d, t] > 0
    for (k = 1; k <= chains[t]; k++) any = any || ((d, t, chain[t, k]) in exists)
    if (!any) return 0
    printf "*%s\n", t | cmd
    for (h = 0; h < hooks[d, t]; h++) printf "-D %s -j %s\n", builtin[t], top[t] | cmd
    # Emptied first, so that no chain is deleted while a jump leads to it.
    for (k = 1; k <= chains[t]; k++)
        if ((d, t, chain[t, k]) in exists) printf "-F %s\n", chain[t, k] | cmd
    for (k = 1; k <= chains[t]; k++)
        if ((d, t, chain[t, k]) in exists) printf "-X %s\n", chain[t, k] | cmd
    print "COMMIT" | cmd
    return 1
}
# Nonzero when the restore of dump d failed.
function stop_family(d, tool,    cmd, any) {
    cmd = restore_cmd(tool)
    any = remove(d, "raw", cmd)
    any = remove(d, "filter", cmd) || any
    return any && close(cmd)
}
END {
    if (stop_family("4", "iptables-restore")) exit 4
    if (stop_family("6", "ip6tables-restore")) exit 5
}
'

# put_back_ipv4: this script's IPv4 hooks and chains as they were before.
# shellcheck disable=SC2016 # an awk program, expanded by awk
AWK_ROLLBACK=$AWK_SAVED'
BEGIN { keep = 1 }
{ saved_line($0) }
function before(t, c) { return ("4", t, c) in exists }
function now(t, c) { return ("now", t, c) in exists }
function differs(t,    h, k, c, i) {
    if (hooks["4", t] != hooks["now", t]) return 1
    for (h = 1; h <= hooks["4", t]; h++) if (hook_at["4", t, h] != hook_at["now", t, h]) return 1
    for (k = 1; k <= chains[t]; k++) {
        c = chain[t, k]
        if (before(t, c) != now(t, c) || rules["4", t, c] != rules["now", t, c]) return 1
        for (i = 1; i <= rules["4", t, c]; i++) if (rule["4", t, c, i] != rule["now", t, c, i]) return 1
    }
    return 0
}
# Every hook of now removed; the chains of before declared (which empties
# them) and those of now alone emptied and deleted; the rules of before and
# its hooks, each in its place, put back.
function put_back(t, cmd,    h, k, c, i) {
    printf "*%s\n", t | cmd
    for (h = 0; h < hooks["now", t]; h++) printf "-D %s -j %s\n", builtin[t], top[t] | cmd
    for (k = 1; k <= chains[t]; k++) if (before(t, chain[t, k])) printf ":%s - [0:0]\n", chain[t, k] | cmd
    for (k = 1; k <= chains[t]; k++) {
        c = chain[t, k]
        if (now(t, c) && !before(t, c)) printf "-F %s\n", c | cmd
    }
    for (k = 1; k <= chains[t]; k++) {
        c = chain[t, k]
        if (now(t, c) && !before(t, c)) printf "-X %s\n", c | cmd
    }
    for (k = 1; k <= chains[t]; k++)
        for (i = 1; i <= rules["4", t, chain[t, k]]; i++) print rule["4", t, chain[t, k], i] | cmd
    for (h = 1; h <= hooks["4", t]; h++)
        printf "-I %s %d -j %s\n", builtin[t], hook_at["4", t, h], top[t] | cmd
    print "COMMIT" | cmd
}
END {
    cmd = restore_cmd("iptables-restore")
    changed = 0
    if (differs("raw")) { put_back("raw", cmd); changed = 1 }
    if (differs("filter")) { put_back("filter", cmd); changed = 1 }
    if (changed && close(cmd)) exit 4
}
'

# status: this script's hooks and rules, each with its table.
# shellcheck disable=SC2016 # an awk program, expanded by awk
AWK_STATUS=$AWK_SAVED'
{ saved_line($0) }
(table in top) && (hook_line($0) || ((table, rule_chain($0)) in mine)) {
    print (dump == "6" ? "-6 " : "") "-t " table " " $0
}
'

save_rules() {
    saved=$(iptables-save) || fail 3 "cannot read the rules in force"
    saved6=$(ip6tables-save) || fail 3 "cannot read the rules in force"
    dumps=$saved$nl=6$nl$saved6
}

# Runs the awk program $1 on dumps (see the awk programs). It execs awk, so
# that a command substitution around it starts one process, not two: it is
# run in a subshell only.
run_awk() {
    exec awk -v fchain="$FILTER_CHAIN" -v rchain="$RAW_CHAIN" -v wait="$LOCK_WAIT" "$1" - <<EOF
$dumps
EOF
}

# Reads the rules in force, lists the interfaces of NET_DIR and reads their
# settings files (the temporary file of the update in flight in place of its
# settings file), builds the rule set and applies it, IPv4 then IPv6. Exit
# status and output, as AWK_STOP's with these: 2, a settings file is not a
# readable file, is malformed or holds a NUL byte, named on standard error;
# 3, the rules in force cannot be read or an interface's name is not usable
# in a rule (the output says which). Nothing is applied in the cases of 2 and
# 3. After what the restores printed, when one failed, a line "=saved" and
# the IPv4 rules in force before the run as iptables-save printed them; then
# a line "=flush", the connection marks set before and no longer, one a
# line, and "=end" (which keeps the command substitution from eating the
# newline after "=flush"). Execs the program, as run_awk does awk.
run_apply() {
    exec "$APPLY" "$FILTER_CHAIN" "$RAW_CHAIN" "$MARK_MASK" "$CONF_DIR" "$NET_DIR" "$LOCK_WAIT" \
        "$in_flight"
}

# Puts this script's IPv4 hooks and chains back as they were before the run
# (saved), when it failed after (some of) the IPv4 part went in.
put_back_ipv4() {
    err=""
    now=$(iptables-save) || return 1
    dumps=$saved$nl=now$nl$now
    err=$(run_awk "$AWK_ROLLBACK")
}

# Deletes the connections that carried a mark no longer set; a deletion that
# fails leaves the new rules in force, and is only reported.
flush_marks() {
    command -v conntrack >/dev/null 2>&1 || return 0
    for mark in $1; do
        # conntrack stops at the first entry that vanished between its dump
        # and its delete (the dump can meet an entry twice while deleting),
        # leaving the rest: run it again. It ends with its count of deleted
        # entries, and fails when that is 0.
        tries=3
        while :; do
            out=$(conntrack -D --mark "$mark" 2>&1 >/dev/null)
            case "$out" in
            *"flow entries have been deleted"*) break ;;
            *"such conntrack doesn't exist"*)
                tries=$((tries - 1))
                [ "$tries" -gt 0 ] && continue
                ;;
            esac
            log warning "cannot delete the connections of mark $mark: $out"
            break
        done
    done
}

# The temporary file of the update in flight, if any, for a run of kind $1
# (start or restart): the one written last. Older ones are leftovers of
# updates that were cut off, removed, not applied; at boot (start) no update
# is in flight. Why the newest is the one in flight: the update's protocol,
# in the README's reliability section.
pick_in_flight() {
    how=$1
    in_flight=""
    set -- "$CONF_DIR"/*.conf.tmp
    [ -e "$1" ] || [ -L "$1" ] || return 0
    if [ "$how" = restart ]; then
        in_flight=$1
        # shellcheck disable=SC2012 # names of interfaces' files: no line breaks in them
        [ $# -eq 1 ] || in_flight=$(ls -t -d -- "$@" | head -n 1)
    fi
    for leftover in "$@"; do
        [ "$leftover" = "$in_flight" ] && continue
        # A folder at the path is no leftover of an update; leave it be.
        if [ -f "$leftover" ] || [ -L "$leftover" ]; then
            rm -f -- "$leftover" || log warning "cannot remove the leftover $leftover"
        fi
    done
}

# Fails the run (3) for a failed restore: $1 the status of run_apply or
# AWK_STOP (4 IPv4, 5 IPv6), $2 what the restores printed; the IPv4 tables are
# put back first.
restore_failed() {
    tool=iptables-restore
    [ "$1" = 5 ] && tool=ip6tables-restore
    put_back_ipv4 || log err "cannot put the IPv4 rules back: $err"
    fail 3 "$tool failed: ${2%"$nl"}"
}

# Builds the rule set and applies it (run_apply); sets flush to the marks
# whose connections are to go. A settings file that cannot be read fails the
# run (2); rules in force that cannot be read, an interface name not usable
# in a rule and a failed apply fail it (3), with both families as they were.
apply_rule_set() {
    out=$(run_apply)
    rc=$?
    case $rc in
    0 | 4 | 5) ;;
    2) fail 2 "cannot read the settings files in $CONF_DIR" ;;
    3) fail 3 "$out" ;;
    # Not there, or killed: what it applied before it ended is not known.
    *) fail 3 "the rule set could not be built: $APPLY ended with status $rc${out:+: $out}" ;;
    esac
    # Cheap cuts in dash: "%%", "#*" with little before the separator and
    # "##*" with little after it.
    if [ "$rc" != 0 ]; then
        saved=${out#*"=saved$nl"}
        saved=${saved%%"$nl=flush$nl"*}
        restore_failed "$rc" "${out%%"=saved$nl"*}"
    fi
    flush=${out##*"=flush$nl"}
    flush=${flush%"=end"}
}

# start and restart ($1): the whole rule set built from the settings files and
# applied, then the connections of the switches that went off deleted.
start() {
    pick_in_flight "$1"
    apply_rule_set
    flush_marks "$flush"
}

stop() {
    save_rules
    out=$(run_awk "$AWK_STOP") || restore_failed "$?" "$out"
}

status() {
    save_rules
    (run_awk "$AWK_STATUS")
}

main() {
    case "$LOCK_WAIT" in
    '' | *[!0-9]*) fail 1 "FW_SECURITY_LOCK_WAIT must be a number of seconds" ;;
    esac
    case "${1:-}" in
    start | restart) start "$1" ;;
    stop) stop ;;
    status) status ;;
    *) fail 1 "usage: $PROG start|stop|restart|status" ;;
    esac
}

# A script that sources this one for its functions sets
# FW_SECURITY_FUNCTIONS_ONLY to its own $$ first, so that a value inherited
# from another process does not stop a run of the script.
[ "${FW_SECURITY_FUNCTIONS_ONLY:-}" = "$$" ] || main "$@"
