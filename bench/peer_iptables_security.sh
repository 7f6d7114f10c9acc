#!/bin/sh
# The yardstick of iptables_security.sh: VPN passthrough applied the way
# appliance firmware commonly does it, one iptables (and ip6tables) call per
# rule after flushing the chains. It reads the same settings files the same
# way and builds the same rules in the same chains and hooks, in both
# families, so the two can take each other's place between runs; it only
# differs in how the rules get into the kernel: every call reads the whole
# table, adds one rule and writes the whole table back.
#
#   peer_iptables_security.sh start|restart   flush the chains and add every rule
#   peer_iptables_security.sh stop            remove the chains and their hooks
#
# Left out, as such scripts leave them out: the deletion of the connections
# of a switch that went off (the benchmark's updates turn no switch off), and
# the all-or-nothing apply (a failure half-way leaves half the rules).
#
# Exit status: 0 done, 1 usage, 2 a settings file is malformed, 3 an iptables
# call failed. Failures are reported as the real script reports them.
set -u

# The real program's settings and its way of reporting a failure.
CONF_DIR=${FW_SECURITY_CONF_DIR:-/etc/fw_security}
NET_DIR=${FW_SECURITY_NET_DIR:-/sys/class/net}
LOCK_WAIT=${FW_SECURITY_LOCK_WAIT:-10}
FILTER_CHAIN=VPN_PASSTHROUGH
RAW_CHAIN=VPN_PASSTHROUGH_HELPER
MARK_MASK=0xffff0000

fail() {
    status=$1
    shift
    printf '%s: %s\n' "$PROG" "$*" >&2
    logger -p daemon.err -t "$PROG" -- "$*" 2>/dev/null
    exit "$status"
}

PROG=peer_iptables_security.sh
blank=" $(printf '\t\r')"

ipt() {
    iptables -w "$LOCK_WAIT" "$@" || fail 3 "iptables $* failed"
}

ipt6() {
    ip6tables -w "$LOCK_WAIT" "$@" || fail 3 "ip6tables $* failed"
}

# The same call in both families.
ipt46() {
    ipt "$@"
    ipt6 "$@"
}

# Sets trimmed to $1 without the blanks around it.
trim() {
    trimmed=$1
    while :; do
        case "$trimmed" in
        ["$blank"]*) trimmed=${trimmed#?} ;;
        *) break ;;
        esac
    done
    while :; do
        case "$trimmed" in
        *["$blank"]) trimmed=${trimmed%?} ;;
        *) break ;;
        esac
    done
}

# Sets sw1 (PPTP), sw2 (IPsec) and sw3 (L2TP) to 1 or 0 from the SETTINGS
# section of the file $1 (none: all off). Returns 2 for a malformed file.
read_settings() {
    sw1=0 sw2=0 sw3=0
    [ -n "$1" ] || return 0
    section=""
    while IFS= read -r line || [ -n "$line" ]; do
        trim "$line"
        line=$trimmed
        case "$line" in
        '' | '#'* | ';'*) continue ;;
        '['*']')
            trim "${line#?}"
            trim "${trimmed%?}"
            section=$trimmed
            case "$section" in
            '' | *'['* | *']'*) return 2 ;;
            esac
            continue
            ;;
        '['*) return 2 ;;
        *=*) ;;
        *) return 2 ;;
        esac
        [ -n "$section" ] || return 2
        trim "${line%%=*}"
        key=$trimmed
        [ -n "$key" ] || return 2
        [ "$section" = SETTINGS ] || continue
        trim "${line#*=}"
        on=0
        [ "$trimmed" = yes ] && on=1
        case "$key" in
        pptp_passthrough_enable) sw1=$on ;;
        ipsec_passthrough_enable) sw2=$on ;;
        l2tp_passthrough_enable) sw3=$on ;;
        esac
    done <"$1"
}

# The rules of one interface: $1 its name, $2 its ifindex.
add_rules() {
    if [ "$sw1" = 1 ]; then
        ipt -t raw -A "$RAW_CHAIN" -i "$1" -p tcp -m tcp --dport 1723 -j CT --helper pptp
    fi
    for switch in 1 2 3; do
        case $switch in
        1) on=$sw1 chain=${FILTER_CHAIN}_PPTP ;;
        2) on=$sw2 chain=${FILTER_CHAIN}_IPSEC ;;
        *) on=$sw3 chain=${FILTER_CHAIN}_L2TP ;;
        esac
        if [ "$on" = 0 ]; then
            ipt46 -A "$chain" -i "$1" -j DROP
        elif [ "$2" -le 8191 ]; then
            mark=$(printf '0x%x' $((($2 * 4 + switch) * 65536)))
            ipt46 -A "$chain" -i "$1" -j CONNMARK --set-xmark "$mark/$MARK_MASK"
        fi
    done
}

# Each new connection of a switch's protocols goes to the switch's chain; in
# IPv6, AH is matched as the extension header it is there.
add_dispatch() {
    for rule in "PPTP -p tcp -m tcp --dport 1723" "PPTP -p gre" "IPSEC -p udp -m udp --dport 500" \
        "IPSEC -p udp -m udp --dport 4500" "IPSEC -p esp" "IPSEC -p ah" "L2TP -p udp -m udp --dport 1701"; do
        chain=${FILTER_CHAIN}_${rule%% *}
        proto=${rule#* }
        # shellcheck disable=SC2086 # the protocol's words
        ipt -A "$FILTER_CHAIN" $proto -m conntrack --ctstate NEW -j "$chain"
        [ "$proto" = "-p ah" ] && proto="-m ah"
        # shellcheck disable=SC2086
        ipt6 -A "$FILTER_CHAIN" $proto -m conntrack --ctstate NEW -j "$chain"
    done
}

start() {
    iptables -w "$LOCK_WAIT" -t raw -N "$RAW_CHAIN" 2>/dev/null || ipt -t raw -F "$RAW_CHAIN"
    for tool in iptables ip6tables; do
        for chain in "$FILTER_CHAIN" "${FILTER_CHAIN}_PPTP" "${FILTER_CHAIN}_IPSEC" "${FILTER_CHAIN}_L2TP"; do
            "$tool" -w "$LOCK_WAIT" -N "$chain" 2>/dev/null || "$tool" -w "$LOCK_WAIT" -F "$chain" ||
                fail 3 "$tool -F $chain failed"
        done
        "$tool" -w "$LOCK_WAIT" -C FORWARD -j "$FILTER_CHAIN" 2>/dev/null ||
            "$tool" -w "$LOCK_WAIT" -I FORWARD 1 -j "$FILTER_CHAIN" || fail 3 "$tool -I FORWARD failed"
    done
    iptables -w "$LOCK_WAIT" -t raw -C PREROUTING -j "$RAW_CHAIN" 2>/dev/null ||
        ipt -t raw -I PREROUTING 1 -j "$RAW_CHAIN"
    add_dispatch
    for dev in "$NET_DIR"/* "$NET_DIR"/.[!.]* "$NET_DIR"/..?*; do
        [ -d "$dev" ] || continue
        name=${dev##*/}
        conf=$CONF_DIR/$name.conf
        if [ -e "$conf.tmp" ]; then
            conf=$conf.tmp
        elif [ ! -e "$conf" ]; then
            conf=""
        fi
        read_settings "$conf" || fail 2 "$conf: malformed"
        read -r index <"$dev/ifindex" || fail 3 "$dev: no interface index"
        add_rules "$name" "$index"
    done
}

stop() {
    for tool in iptables ip6tables; do
        while "$tool" -w "$LOCK_WAIT" -D FORWARD -j "$FILTER_CHAIN" 2>/dev/null; do :; done
        for chain in "$FILTER_CHAIN" "${FILTER_CHAIN}_PPTP" "${FILTER_CHAIN}_IPSEC" "${FILTER_CHAIN}_L2TP"; do
            "$tool" -w "$LOCK_WAIT" -F "$chain" 2>/dev/null
        done
        for chain in "$FILTER_CHAIN" "${FILTER_CHAIN}_PPTP" "${FILTER_CHAIN}_IPSEC" "${FILTER_CHAIN}_L2TP"; do
            if "$tool" -w "$LOCK_WAIT" -n -L "$chain" >/dev/null 2>&1; then
                "$tool" -w "$LOCK_WAIT" -X "$chain" || fail 3 "$tool -X $chain failed"
            fi
        done
    done
    while iptables -w "$LOCK_WAIT" -t raw -D PREROUTING -j "$RAW_CHAIN" 2>/dev/null; do :; done
    if iptables -w "$LOCK_WAIT" -t raw -F "$RAW_CHAIN" 2>/dev/null; then
        ipt -t raw -X "$RAW_CHAIN"
    fi
}

case "${1:-}" in
start | restart) start ;;
stop) stop ;;
*) fail 1 "usage: $PROG start|restart|stop" ;;
esac
