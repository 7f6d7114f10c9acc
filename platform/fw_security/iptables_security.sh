#!/bin/sh
# Firewall security: turns the per-interface settings files into iptables
# rules for VPN passthrough.
#
#   iptables_security.sh start|restart   build and apply the whole rule set
#   iptables_security.sh stop            remove this script's chains and hooks
#   iptables_security.sh status          print the rules in force
#
# For every interface of /sys/class/net the switches come from
# CONF_DIR/<if>.conf, or from CONF_DIR/<if>.conf.tmp while that exists (an
# update in flight is applied before it is committed). A missing file,
# section or key is off. Off: new forwarded connections of the protocol that
# enter on the interface are dropped. On: they pass, and for PPTP the pptp
# conntrack helper is attached to TCP 1723 entering on the interface.
#
# The rule set is applied as one iptables-restore transaction, so a failed
# run leaves the rules that were in force. Exit status: 0 done, 1 usage,
# 2 a settings file could not be read, 3 the rules could not be applied.
set -u

CONF_DIR=${FW_SECURITY_CONF_DIR:-/etc/fw_security}
NET_DIR=${FW_SECURITY_NET_DIR:-/sys/class/net}
FILTER_CHAIN=VPN_PASSTHROUGH
RAW_CHAIN=VPN_PASSTHROUGH_HELPER
PROG=iptables_security.sh

fail() {
    status=$1
    shift
    printf '%s: %s\n' "$PROG" "$*" >&2
    if command -v logger >/dev/null 2>&1; then
        logger -p daemon.err -t "$PROG" -- "$*" 2>/dev/null || :
    fi
    exit "$status"
}

# One line per interface: "<if> <pptp> <ipsec> <l2tp>", each switch yes/no,
# read by a single awk over all settings files.
read_switches() {
    set --
    for dev in "$NET_DIR"/*; do
        [ -e "$dev" ] || continue
        name=${dev##*/}
        if [ -e "$CONF_DIR/$name.conf.tmp" ]; then
            set -- "$@" "iface=$name" "$CONF_DIR/$name.conf.tmp"
        elif [ -e "$CONF_DIR/$name.conf" ]; then
            set -- "$@" "iface=$name" "$CONF_DIR/$name.conf"
        else
            printf '%s no no no\n' "$name"
        fi
    done
    [ $# -gt 0 ] || return 0
    awk '
        function flush() {
            if (cur != "")
                printf "%s %s %s %s\n", cur, v["pptp_passthrough_enable"],
                    v["ipsec_passthrough_enable"], v["l2tp_passthrough_enable"]
        }
        function trim(s) { gsub(/^[ \t\r]+|[ \t\r]+$/, "", s); return s }
        FNR == 1 {
            flush()
            cur = iface; section = ""
            v["pptp_passthrough_enable"] = v["ipsec_passthrough_enable"] = "no"
            v["l2tp_passthrough_enable"] = "no"
        }
        { line = trim($0) }
        line == "" || line ~ /^[#;]/ { next }
        line ~ /^\[.*\]$/ { section = trim(substr(line, 2, length(line) - 2)); next }
        index(line, "=") > 1 {
            if (section != "SETTINGS") next
            key = trim(substr(line, 1, index(line, "=") - 1))
            val = trim(substr(line, index(line, "=") + 1))
            if (key in v) v[key] = (val == "yes") ? "yes" : "no"
            next
        }
        { printf "%s:%d: malformed line\n", FILENAME, FNR > "/dev/stderr"; bad = 1; exit 1 }
        END { if (!bad) flush() }
    ' "$@"
}

# The iptables-restore input for the switches on standard input.
build_rules() {
    hook_filter=$1
    hook_raw=$2
    raw_rules=""
    filter_rules=""
    nl='
'
    while read -r name pptp ipsec l2tp; do
        if [ "$pptp" = yes ]; then
            raw_rules="$raw_rules-A $RAW_CHAIN -i $name -p tcp --dport 1723 -j CT --helper pptp$nl"
        else
            filter_rules="$filter_rules-A $FILTER_CHAIN -i $name -p tcp --dport 1723 -m conntrack --ctstate NEW -j DROP$nl"
            filter_rules="$filter_rules-A $FILTER_CHAIN -i $name -p gre -m conntrack --ctstate NEW -j DROP$nl"
        fi
        if [ "$ipsec" != yes ]; then
            for match in "-p udp --dport 500" "-p udp --dport 4500" "-p esp" "-p ah"; do
                filter_rules="$filter_rules-A $FILTER_CHAIN -i $name $match -m conntrack --ctstate NEW -j DROP$nl"
            done
        fi
        if [ "$l2tp" != yes ]; then
            filter_rules="$filter_rules-A $FILTER_CHAIN -i $name -p udp --dport 1701 -m conntrack --ctstate NEW -j DROP$nl"
        fi
    done
    printf '*raw\n:%s - [0:0]\n%s' "$RAW_CHAIN" "$raw_rules"
    [ "$hook_raw" = 1 ] && printf -- '-I PREROUTING 1 -j %s\n' "$RAW_CHAIN"
    printf 'COMMIT\n*filter\n:%s - [0:0]\n%s' "$FILTER_CHAIN" "$filter_rules"
    [ "$hook_filter" = 1 ] && printf -- '-I FORWARD 1 -j %s\n' "$FILTER_CHAIN"
    printf 'COMMIT\n'
}

start() {
    switches=$(read_switches) || fail 2 "cannot read the settings files in $CONF_DIR"
    hook_filter=1
    hook_raw=1
    iptables -w -t filter -C FORWARD -j "$FILTER_CHAIN" 2>/dev/null && hook_filter=0
    iptables -w -t raw -C PREROUTING -j "$RAW_CHAIN" 2>/dev/null && hook_raw=0
    rules=$(printf '%s\n' "$switches" | sed '/^$/d' | build_rules "$hook_filter" "$hook_raw")
    err=$(printf '%s\n' "$rules" | iptables-restore -w --noflush 2>&1) ||
        fail 3 "iptables-restore failed: $err"
}

stop() {
    for hook in "filter FORWARD $FILTER_CHAIN" "raw PREROUTING $RAW_CHAIN"; do
        # shellcheck disable=SC2086 # the words of hook are meant to split
        set -- $hook
        while iptables -w -t "$1" -D "$2" -j "$3" 2>/dev/null; do :; done
        iptables -w -t "$1" -F "$3" 2>/dev/null
        iptables -w -t "$1" -X "$3" 2>/dev/null
    done
    return 0
}

status() {
    iptables -w -t filter -S "$FILTER_CHAIN" 2>/dev/null
    iptables -w -t raw -S "$RAW_CHAIN" 2>/dev/null
    return 0
}

case "${1:-}" in
start | restart) start ;;
stop) stop ;;
status) status ;;
*) fail 1 "usage: $PROG start|stop|restart|status" ;;
esac
