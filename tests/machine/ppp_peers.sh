# shellcheck shell=sh
# Run on the peers machine (boot.sh up --peers) through its guest agent, as
# sh -c "$(cat ppp_peers.sh)" ppp_peers VERB: the two ends of a PPTP tunnel
# through the device, each in a network namespace of its own on one NIC,
# with real pppd at both ends.
#
#   setup    the namespaces: "lan" (the client, 192.0.2.11, via the device)
#            and "wan" (the server, 203.0.113.3); a CHAP secret made here;
#            pptpd listening in "wan"
#   dial     pppd with pptp in "lan", to the server through the device; its
#            log in /run/peers/client.log, its exit status, once it ends, in
#            /run/peers/client.status
#
# The secret is made on this throwaway machine, in memory, and never
# leaves it.
set -eu
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
run=/run/peers

# The NIC of MAC $1.
nic_of() {
    for nic in /sys/class/net/*; do
        [ "$(cat "$nic/address")" != "$1" ] || { basename "$nic"; return 0; }
    done
    echo "no NIC of MAC $1" >&2
    return 1
}

# NIC $2 moved to namespace $1 as its eth0, with address $3.
host() {
    ip netns add "$1"
    ip link set "$2" netns "$1"
    ip -n "$1" link set "$2" name eth0
    ip -n "$1" addr add "$3" dev eth0
    ip -n "$1" link set eth0 up
    ip -n "$1" link set lo up
}

setup() {
    mkdir -p "$run"
    modprobe -a ppp_generic ppp_async ppp_mppe
    mountpoint -q /dev/pts || mount -t devpts -o ptmxmode=0666 devpts /dev/pts
    wan=$(nic_of 52:54:00:7a:01:01)
    lan=$(nic_of 52:54:00:7a:01:02)
    host wan "$wan" 203.0.113.3/24
    host lan "$lan" 192.0.2.11/24
    ip -n lan route add default via 192.0.2.1
    # A call the device drops ends after one retry of its SYN.
    ip netns exec lan sysctl -qw net.ipv4.tcp_syn_retries=1
    # One line serves both ends: the client "peer" and the server "pptpd".
    # It stays in memory: the file pppd reads is this one, bound over it.
    secret=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    (umask 077 && printf 'peer pptpd %s *\n' "$secret" >"$run/chap-secrets")
    mount --bind "$run/chap-secrets" /etc/ppp/chap-secrets
    cat >"$run/pptpd.conf" <<CONF
option $run/pptpd-options
localip 198.51.100.1
remoteip 198.51.100.2
CONF
    cat >"$run/pptpd-options" <<CONF
name pptpd
require-mschap-v2
require-mppe-128
nobsdcomp
nodeflate
logfile $run/server.log
CONF
    ip netns exec wan pptpd -c "$run/pptpd.conf" -p "$run/pptpd.pid" </dev/null >"$run/pptpd.out" 2>&1
    # pptpd listens once it has left for the background.
    tries=0
    until ip netns exec wan ss -Hltn 'sport = :1723' | grep -q LISTEN; do
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || { echo "pptpd does not listen" >&2; return 1; }
        sleep 0.1
    done
}

dial() {
    rm -f "$run/client.log" "$run/client.status"
    # Its own session, its output in files: the agent's call returns at once.
    setsid sh -c "ip netns exec lan pppd nodetach pty 'pptp 203.0.113.3 --nolaunchpppd' \
        name peer remotename pptpd noauth require-mppe-128 nobsdcomp nodeflate maxfail 1 \
        logfile $run/client.log; echo \$? >$run/client.status.new; \
        mv $run/client.status.new $run/client.status" </dev/null >"$run/client.out" 2>&1 &
}

"$@"
