#!/bin/sh
# Firewall security: turns the per-interface settings files into iptables
# rules for VPN passthrough.
#
#   iptables_security.sh start|restart   build and apply the whole rule set
#   iptables_security.sh stop            remove this script's chains and hooks
#   iptables_security.sh status          print this script's rules in force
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
# and are forwarded (after the NAT lookup):
#   PPTP   TCP port 1723 and GRE
#   IPsec  UDP ports 500 and 4500, ESP and AH
#   L2TP   UDP port 1701
# Off: they are dropped. On: they are left to the rest of the forward path,
# and for PPTP the pptp conntrack helper is attached to TCP 1723 entering on
# the interface, so that the GRE of a call is tracked and NATed. Only new
# connections are matched, so replies of admitted connections pass.
#
# The rule set, in filter: chain VPN_PASSTHROUGH, hooked as the first rule of
# FORWARD, sorts each new connection by its protocol, once, into the chain
# of its switch (VPN_PASSTHROUGH_PPTP, _IPSEC, _L2TP); that chain holds for
# every interface either a DROP (off) or a connection mark (on, see below).
# So the rules of an interface carry no protocol or port match, which
# iptables-restore would have to parse (and look up) again for every
# interface. In raw: chain VPN_PASSTHROUGH_HELPER, hooked as the first rule
# of PREROUTING, with the helper rules. All of it is rebuilt whole by a
# single iptables-restore --noflush, which touches no other chain.
# iptables-restore commits table by table, raw first: raw holds the rules
# that can fail to load (the helper), and should the filter part fail after
# it, the raw chain is put back as it was.
#
# Switching off also stops tunnels that are already up: their conntrack
# entries are deleted, so their next packet is a new connection and meets
# the drop. The kernel does not record the interface a connection entered on,
# and selecting by the interface's subnet would miss everything entering on
# the WAN side (any address of the Internet) or routed in from behind another
# router. So every connection a switch admits is marked when it is admitted:
# bits 16-31 of its connection mark become ifindex * 4 + switch (1 PPTP,
# 2 IPsec, 3 L2TP), the other bits are left alone. Connections the pptp
# helper expects (the GRE of a call) inherit their control connection's mark.
# The marks of the previous run are read back from the rules in force, so the
# state lives exactly as long as the rules do; a mark that was in force and
# is no longer is deleted with `conntrack -D --mark`, where conntrack is
# installed. A deletion that fails is reported (daemon.warning) but does not
# fail the run: the new rules are in force by then. Interfaces with an
# ifindex above 8191 do not fit the field: they are not marked, and switching
# them off stops only new connections.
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

# Interface names reach the iptables-restore input. The kernel allows names
# that iptables reads otherwise ("+" is a wildcard, "!" a negation) or that
# the input would split, so only this conservative form is written into a
# rule; any other name fails the run rather than leave its traffic ungoverned.
valid_ifname() {
    case "$1" in
    '' | *[!A-Za-z0-9_.-]* | [.-]*) return 1 ;;
    esac
    [ ${#1} -le 15 ]
}

# ---- the awk programs ----
#
# Each program reads the output of iptables-save on standard input (run_awk
# puts it there, and sets fchain and rchain, this script's top chains in
# filter and raw, mask, netdir and wait). What each prints, line by line,
# and what the shell does with it:
#
# AWK_START, for start and restart (apply_rule_set). After the saved rules it
#   reads the settings files named on its command line, and FW_IFACES holds a
#   line "NAME PATH" for every interface, PATH its settings file among them
#   or empty when it has none. It pipes the new rule set into iptables-restore
#   itself (through sh), so that the rule set, which grows with the number of
#   interfaces, never passes through the shell. On standard output:
#     what iptables-restore printed, its standard error too (any lines)
#     =raw
#     the rules of the raw chain before the run, as iptables-save printed them
#     =flush
#     the connection marks that were set before and are no longer, one a line
#     =end
#   Each separator line occurs once, and "=end" keeps the command substitution
#   from eating the newline after "=flush". Exit status 0: applied; the shell
#   deletes the connections of the marks after "=flush" (flush_marks).
#   4: iptables-restore failed; the shell puts the raw chain back as the part
#   after "=raw" has it (rollback_raw) and fails the run (3) with what
#   iptables-restore printed. 2: a settings file is malformed; the program has
#   named its file and line on standard error and printed and applied nothing.
#   The shell fails the run (2) for any status but 0 and 4.
# AWK_STOP, for stop: the iptables-restore input that removes this script's
#   hooks and chains, and only those; nothing when none exist. The shell
#   pipes it into iptables-restore unless it is empty.
# AWK_RAW_RULES, for rollback_raw, on the output of iptables-save -t raw: the
#   rules of the raw chain in force, as AWK_START's part after "=raw" gives
#   those before the run. The shell puts that part back when the two differ.
# AWK_STATUS, for status: this script's hooks and rules, one a line as
#   "-t TABLE RULE". The shell passes them on as they are.

# Reading of iptables-save output, shared by the programs below: for the
# filter and raw tables which of this script's chains exist and how many
# hooks jump to its top chain; the rules of the raw chain; the connection
# marks set in the filter chains (in any of them, whichever form the rules in
# force took).
AWK_SAVED='
BEGIN {
    # The chain of each switch (1 PPTP, 2 IPsec, 3 L2TP).
    nswitch = split("PPTP IPSEC L2TP", suffix, " ")
    for (s = 1; s <= nswitch; s++) {
        switch_chain[s] = fchain "_" suffix[s]
        mine["filter", switch_chain[s]] = 1
    }
    mine["filter", fchain] = 1
    mine["raw", rchain] = 1
}
function hook_line(line) {
    if (table == "filter") return line == "-A FORWARD -j " fchain
    return table == "raw" && line == "-A PREROUTING -j " rchain
}
# The chain a rule line is appended to, "" for any other line.
function rule_chain(line,    rest) {
    if (substr(line, 1, 3) != "-A ") return ""
    rest = substr(line, 4)
    return substr(rest, 1, index(rest " ", " ") - 1)
}
function saved_line(line,    c, at) {
    if (line ~ /^#/) return
    if (line ~ /^\*/) { table = substr(line, 2); return }
    if (table != "filter" && table != "raw") return
    if (substr(line, 1, 1) == ":") {
        c = substr(line, 2, index(line " ", " ") - 2)
        if ((table, c) in mine) exists[table, c] = 1
        return
    }
    if (hook_line(line)) { hooks[table]++; return }
    if (!((table, rule_chain(line)) in mine)) return
    # Only the raw rules are ever put back; the filter rules are many.
    if (table == "raw") {
        old_raw = old_raw line "\n"
    } else if ((at = index(line, " --set-xmark ")) > 0) {
        c = substr(line, at + 13)
        oldmark[substr(c, 1, index(c " ", " ") - 1)] = 1
    }
}
'

# start and restart: the settings files read, the rule set built and applied.
# shellcheck disable=SC2016 # an awk program, expanded by awk
AWK_START=$AWK_SAVED'
function trim(s) { gsub(/^[ \t\r]+/, "", s); gsub(/[ \t\r]+$/, "", s); return s }
function malformed() {
    printf "%s:%d: malformed line\n", FILENAME, FNR > "/dev/stderr"
    failed = 2
    exit 2
}
BEGIN {
    key["pptp_passthrough_enable"] = 1
    key["ipsec_passthrough_enable"] = 2
    key["l2tp_passthrough_enable"] = 3
    # The protocols of each switch, matched once for every new connection.
    # Numbers, not names: iptables-restore looks a name up through NSS.
    nproto = split("1 1 2 2 2 2 3", proto_switch, " ")
    proto[1] = "-p 6 -m tcp --dport 1723"
    proto[2] = "-p 47"
    proto[3] = "-p 17 -m udp --dport 500"
    proto[4] = "-p 17 -m udp --dport 4500"
    proto[5] = "-p 50"
    proto[6] = "-p 51"
    proto[7] = "-p 17 -m udp --dport 1701"
    nrec = split(ENVIRON["FW_IFACES"], rec, "\n")
    count = 0
    for (r = 1; r <= nrec; r++) {
        if (rec[r] == "") continue
        sp = index(rec[r], " ")
        count++
        name[count] = substr(rec[r], 1, sp - 1)
        path = substr(rec[r], sp + 1)
        if (path != "") owner[path] = count
        # An interface that went away since it was listed (a PPP link that
        # dropped) gets no rules: nothing enters on it any more.
        file = netdir "/" name[count] "/ifindex"
        idx = ""
        if ((getline idx < file) > 0 && idx ~ /^[0-9]+$/)
            ifindex[count] = idx + 0
        else
            gone[count] = 1
        close(file)
    }
}
!(FILENAME in owner) { saved_line($0); next }
FNR == 1 { cur = owner[FILENAME]; section = "" }
{
    line = trim($0)
    if (line == "" || line ~ /^[#;]/) next
    if (substr(line, 1, 1) == "[") {
        if (length(line) < 2 || substr(line, length(line)) != "]") malformed()
        section = trim(substr(line, 2, length(line) - 2))
        if (section == "" || index(section, "[") || index(section, "]")) malformed()
        next
    }
    eq = index(line, "=")
    if (eq == 0 || section == "") malformed()
    k = trim(substr(line, 1, eq - 1))
    if (k == "") malformed()
    if (section == "SETTINGS" && (k in key))
        on[cur, key[k]] = (trim(substr(line, eq + 1)) == "yes")
}
END {
    if (failed) exit failed
    restore = "iptables-restore -w " wait " --noflush 2>&1"
    printf "*raw\n:%s - [0:0]\n", rchain | restore
    for (i = 1; i <= count; i++)
        if (on[i, 1] && !gone[i])
            printf "-A %s -i %s %s -j CT --helper pptp\n", rchain, name[i], proto[1] | restore
    for (h = 0; h < hooks["raw"]; h++) printf "-D PREROUTING -j %s\n", rchain | restore
    printf "-I PREROUTING 1 -j %s\nCOMMIT\n", rchain | restore

    printf "*filter\n:%s - [0:0]\n", fchain | restore
    for (s = 1; s <= nswitch; s++) printf ":%s - [0:0]\n", switch_chain[s] | restore
    for (p = 1; p <= nproto; p++)
        printf "-A %s %s -m conntrack --ctstate NEW -j %s\n", fchain, proto[p],
            switch_chain[proto_switch[p]] | restore
    for (s = 1; s <= nswitch; s++) {
        for (i = 1; i <= count; i++) {
            if (gone[i]) continue
            if (!on[i, s]) {
                printf "-A %s -i %s -j DROP\n", switch_chain[s], name[i] | restore
            } else if (ifindex[i] <= 8191) {
                mark = sprintf("0x%x/%s", (ifindex[i] * 4 + s) * 65536, mask)
                newmark[mark] = 1
                printf "-A %s -i %s -j CONNMARK --set-xmark %s\n", switch_chain[s], name[i], mark | restore
            }
        }
    }
    for (h = 0; h < hooks["filter"]; h++) printf "-D FORWARD -j %s\n", fchain | restore
    printf "-I FORWARD 1 -j %s\nCOMMIT\n", fchain | restore
    status = close(restore)

    print "=raw"
    printf "%s", old_raw
    print "=flush"
    for (m in oldmark) if (!(m in newmark)) print m
    print "=end"
    exit (status ? 4 : 0)
}
'
# stop: the removal of this script's hooks and chains.
# shellcheck disable=SC2016 # an awk program, expanded by awk
AWK_STOP=$AWK_SAVED'
{ saved_line($0) }
END {
    if (exists["raw", rchain] || hooks["raw"]) {
        print "*raw"
        for (h = 0; h < hooks["raw"]; h++) printf "-D PREROUTING -j %s\n", rchain
        if (exists["raw", rchain]) printf "-F %s\n-X %s\n", rchain, rchain
        print "COMMIT"
    }
    any = hooks["filter"] > 0
    for (s = 0; s <= nswitch; s++) {
        chain_of[s] = s ? switch_chain[s] : fchain
        any = any || exists["filter", chain_of[s]]
    }
    if (any) {
        print "*filter"
        for (h = 0; h < hooks["filter"]; h++) printf "-D FORWARD -j %s\n", fchain
        # Emptied first, so that no chain is deleted while a jump leads to it.
        for (s = 0; s <= nswitch; s++) if (exists["filter", chain_of[s]]) printf "-F %s\n", chain_of[s]
        for (s = 0; s <= nswitch; s++) if (exists["filter", chain_of[s]]) printf "-X %s\n", chain_of[s]
        print "COMMIT"
    }
}
'

# rollback_raw: the raw chain's rules in force.
# shellcheck disable=SC2016 # an awk program, expanded by awk
AWK_RAW_RULES=$AWK_SAVED'
{ saved_line($0) }
END { printf "%s", old_raw }
'

# status: this script's hooks and rules, each with its table.
# shellcheck disable=SC2016 # an awk program, expanded by awk
AWK_STATUS=$AWK_SAVED'
/^\*/ { table = substr($0, 2) }
(table == "filter" || table == "raw") && (hook_line($0) || ((table, rule_chain($0)) in mine)) {
    print "-t " table " " $0
}
'

save_rules() {
    saved=$(iptables-save) || fail 3 "cannot read the rules in force"
}

run_awk() {
    program=$1
    shift
    printf '%s\n' "$saved" | awk -v fchain="$FILTER_CHAIN" -v rchain="$RAW_CHAIN" \
        -v mask="$MARK_MASK" -v netdir="$NET_DIR" -v wait="$LOCK_WAIT" "$program" - "$@"
}

restore() {
    printf '%s' "$1" | iptables-restore -w "$LOCK_WAIT" --noflush 2>&1
}

# Puts the raw chain back as it was (raw_before) when the filter part of a
# run failed after the raw part had been committed.
rollback_raw() {
    saved=$(iptables-save -t raw) || return 1
    raw_now=$(run_awk "$AWK_RAW_RULES")
    [ "$raw_now" = "${raw_before%"$nl"}" ] && return 0
    restore "*raw$nl:$RAW_CHAIN - [0:0]$nl${raw_before}COMMIT$nl" >/dev/null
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

# Lists the interfaces and the settings file each of them has (the temporary
# file of the update in flight in place of its settings file): sets ifaces to
# AWK_START's FW_IFACES, and files to those files as words for eval, in which
# only names that passed valid_ifname go, each within "$CONF_DIR/...". A
# name not usable in a rule fails the run (3), and so does anything but a
# readable file where a settings file stands (2).
list_interfaces() {
    ifaces=""
    # Words rather than set -- "$@" ..., which copies the list for every interface.
    files=""
    # Names starting with a dot are interfaces too, and must not slip past.
    for dev in "$NET_DIR"/* "$NET_DIR"/.[!.]* "$NET_DIR"/..?*; do
        # /sys/class/net also holds plain files (bonding_masters), and a
        # pattern that matches nothing stays as it is.
        [ -d "$dev" ] || continue
        name=${dev##*/}
        valid_ifname "$name" || fail 3 "interface name not usable in a rule: $name"
        conf=$CONF_DIR/$name.conf
        [ "$conf.tmp" = "$in_flight" ] && conf=$conf.tmp
        # The common case, a readable file, first; then whether the update
        # in flight lost its file, or anything else (a folder, a dangling
        # link) stands at the path.
        if [ -f "$conf" ] && [ -r "$conf" ]; then
            files="$files \"\$CONF_DIR/${conf#"$CONF_DIR/"}\""
        elif [ "$conf" = "$in_flight" ] || [ -e "$conf" ] || [ -L "$conf" ]; then
            printf '%s: not a readable file\n' "$conf" >&2
            fail 2 "cannot read the settings files in $CONF_DIR"
        else
            conf=""
        fi
        ifaces="$ifaces$name $conf$nl"
    done
}

# The core library refuses a file holding a NUL byte; so does this script,
# for the settings files given, failing the run (2).
refuse_nul_bytes() {
    [ $# -gt 0 ] || return 0
    # head passes every file on as it is (no settings file comes near that
    # many lines, and the headers it puts between files hold no NUL).
    # Not cat, which maps and unmaps a large buffer for every file.
    nuls=$(head -n 2147483647 -- "$@" | tr -cd '\000' | wc -c)
    if [ "$((nuls))" -ne 0 ]; then
        printf '%s: NUL byte in a settings file\n' "$CONF_DIR" >&2
        fail 2 "cannot read the settings files in $CONF_DIR"
    fi
}

# Builds the rule set from the settings files given and ifaces, and applies
# it (AWK_START); sets flush to the marks whose connections are to go. A
# malformed file fails the run (2); a failed apply puts the raw chain back
# and fails it (3).
apply_rule_set() {
    FW_IFACES=$ifaces
    export FW_IFACES
    out=$(run_awk "$AWK_START" "$@")
    rc=$?
    case $rc in
    0 | 4) ;;
    *) fail 2 "cannot read the settings files in $CONF_DIR" ;;
    esac
    # Cheap cuts in dash: "%%", and "##*" with little after the separator.
    upto_flush=${out%%"=flush$nl"*}
    flush=${out##*"=flush$nl"}
    flush=${flush%"=end"}
    [ "$rc" = 4 ] || return 0
    err=${upto_flush%%"=raw$nl"*}
    raw_before=${upto_flush#"$err=raw$nl"}
    rollback_raw || log err "cannot put the raw chain $RAW_CHAIN back"
    fail 3 "iptables-restore failed: ${err%"$nl"}"
}

# start and restart ($1): the whole rule set built from the settings files and
# applied, then the connections of the switches that went off deleted.
start() {
    save_rules
    pick_in_flight "$1"
    list_interfaces
    eval "set -- $files"
    refuse_nul_bytes "$@"
    apply_rule_set "$@"
    flush_marks "$flush"
}

stop() {
    save_rules
    rules=$(run_awk "$AWK_STOP") || fail 3 "cannot read the rules in force"
    [ -n "$rules" ] || return 0
    err=$(restore "$rules$nl") || fail 3 "iptables-restore failed: $err"
}

status() {
    save_rules
    run_awk "$AWK_STATUS"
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
