#!/bin/sh
# The emulated appliance: runs a command inside a private mount and network
# namespace that looks like the device to everything started in it.
#
#   namespace "device" (private mounts, own network stack)
#   +-----------------------------------------------------------+
#   |  /etc   overlay: STATE/etc (writable, persists)           |
#   |               over ROOT/etc (factory files, the script)   |
#   |               over the host's /etc                        |
#   |  /usr/share  ROOT/usr/share over the host's (read-only):  |
#   |         the management page's files                       |
#   |  /sys   sysfs of this namespace      /run  tmpfs          |
#   |  /dev   tmpfs: null zero full random urandom tty, /dev/log|
#   |         free for a receiver of the device's syslog,       |
#   |         a devpts of its own (/dev/pts, /dev/ptmx)         |
#   |                                                           |
#   |  wan 203.0.113.1/24              br-lan 192.0.2.1/24      |
#   |   |                                `-- lan1               |
#   |  nat PREROUTING: -i wan tcp 8080 -> DNAT 192.0.2.10:80    |
#   |  nat POSTROUTING: -o wan MASQUERADE; forwarding on        |
#   +---|-----------------------------------|-----------------+
#       | veth                              | veth
#   netns "wan" (the Internet)          netns "lan" (a LAN host)
#     eth0 203.0.113.2/24                 eth0 192.0.2.10/24, via 192.0.2.1
#
# The two hosts are named network namespaces of the device's own /run, so
# they live and die with the device (`ip netns exec lan CMD` inside it).
#
# Usage: appliance.sh --root ROOT --state STATE [--fresh] [--role ROLE] exec|run [--] CMD [ARG...]
#   ROOT   an appliance root laid out by `cmake --install` (its etc/ is used)
#   STATE  where the device's own changes to /etc persist between runs
#   --fresh  forget those changes first (factory reset)
#   --role   router (default) or bridge: written to /etc/tavoinfo.conf
#   --lan-server PROGRAM  started on the LAN host with the argument 80, as
#            the server behind the port forward (with run only: it lives as
#            long as the device)
#   exec   CMD runs in the device as this process (same pid)
#   run    CMD runs as the first process of a PID namespace of the device's
#          own: when it ends, every process of the device ends with it
# Listening sockets handed in by the LISTEN_FDS convention are passed on to
# CMD, with LISTEN_PID naming it.
set -eu

die() {
    printf 'appliance: %s\n' "$*" >&2
    exit 2
}

usage() {
    die "usage: appliance.sh --root ROOT --state STATE [--fresh] [--role router|bridge] [--lan-server PROGRAM] exec|run [--] CMD [ARG...]"
}

setup_mounts() {
    mount --make-rprivate /
    mkdir -p "$state/etc" "$state/work"
    mount -t overlay overlay \
        -o "lowerdir=$root/etc:/etc,upperdir=$state/etc,workdir=$state/work" /etc
    # Read-only: an overlay of two lower folders and no upper one.
    if [ -d "$root/usr/share" ]; then
        mount -t overlay overlay -o "lowerdir=$root/usr/share:/usr/share" /usr/share
    fi
    mount -t sysfs sysfs /sys
    mount -t tmpfs -o mode=0755,size=16m tmpfs /run

    # The device keeps /dev/net/tun, so tap interfaces can still be made in it.
    setup_devfs
}

setup_devfs() {
    devsave=$(mktemp -d /run/devsave.XXXXXX)
    mount --bind /dev "$devsave"
    mount -t tmpfs -o mode=0755,size=1m tmpfs /dev
    for node in null zero full random urandom tty; do
        touch "/dev/$node"
        mount --bind "$devsave/$node" "/dev/$node"
    done
    mkdir -p /dev/net /dev/pts /dev/shm
    touch /dev/net/tun
    mount --bind "$devsave/net/tun" /dev/net/tun
    # Terminals of the device's own: its ptys are numbered apart from the
    # machine's, and pptpd, pppd and the like can open them on any host.
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
    ln -s pts/ptmx /dev/ptmx
    mount -t tmpfs -o mode=1777,size=8m tmpfs /dev/shm
    ln -s /proc/self/fd /dev/fd
    ln -s /proc/self/fd/0 /dev/stdin
    ln -s /proc/self/fd/1 /dev/stdout
    ln -s /proc/self/fd/2 /dev/stderr
    umount "$devsave"
    rmdir "$devsave"
}

# The appliance speaks the legacy iptables backend: only its tables show in
# /proc/net/ip_tables_names.
setup_iptables() {
    for tool in iptables iptables-save iptables-restore; do
        variant=$(printf '%s' "$tool" | sed 's/^iptables/iptables-legacy/')
        ln -sfn "/usr/sbin/$variant" "/etc/alternatives/$tool"
    done
}

# A host on the far end of a veth whose near end is the device's $2.
add_host() {
    ip netns add "$1"
    ip link add "$2" type veth peer name eth0 netns "$1"
    ip -n "$1" link set lo up
    ip -n "$1" addr add "$3" dev eth0
    ip -n "$1" link set eth0 up
    [ -z "${4:-}" ] || ip -n "$1" route add default via "$4"
}

setup_network() {
    ip link set lo up
    add_host wan wan 203.0.113.2/24
    ip addr add 203.0.113.1/24 dev wan
    ip link set wan up
    ip link add br-lan type bridge
    add_host lan lan1 192.0.2.10/24 192.0.2.1
    ip link set lan1 master br-lan
    ip link set lan1 up
    ip addr add 192.0.2.1/24 dev br-lan
    ip link set br-lan up
    sysctl -qw net.ipv4.ip_forward=1
    # Room for bursts of log lines on /dev/log before a receiver reads them.
    sysctl -qw net.unix.max_dgram_qlen=512
    iptables -w -t nat -A PREROUTING -i wan -p tcp --dport 8080 \
        -j DNAT --to-destination 192.0.2.10:80
    iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE
}

set_role() {
    info=/etc/tavoinfo.conf
    [ -f "$info" ] || die "$info missing from the appliance root"
    sed "s/^net_topology=.*/net_topology=$1/" "$info" >"$info.new"
    mv "$info.new" "$info"
}

inside() {
    setup_mounts
    setup_iptables
    setup_network
    [ -z "$role" ] || set_role "$role"
    if [ -n "$lan_server" ]; then
        ip netns exec lan "$lan_server" 80 </dev/null &
    fi
    if [ -n "${LISTEN_FDS:-}" ]; then
        LISTEN_PID=$$
        export LISTEN_PID
    fi
    exec "$@"
}

root=""
state=""
fresh=0
role=""
mode=""
lan_server=""
while [ $# -gt 0 ]; do
    case "$1" in
    --root) [ $# -ge 2 ] || usage; root=$2; shift 2 ;;
    --state) [ $# -ge 2 ] || usage; state=$2; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --role) [ $# -ge 2 ] || usage; role=$2; shift 2 ;;
    --lan-server) [ $# -ge 2 ] || usage; lan_server=$2; shift 2 ;;
    exec | run) mode=$1; shift; break ;;
    __inside) shift; inside_mode=1; break ;;
    *) usage ;;
    esac
done
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || usage
if [ -z "$root" ] || [ -z "$state" ]; then usage; fi
case "$role" in "" | router | bridge) ;; *) die "unknown role: $role" ;; esac

if [ "${inside_mode:-0}" = 1 ]; then
    inside "$@"
fi

[ -d "$root/etc" ] || die "no appliance root at $root (run the build first)"
root=$(cd "$root" && pwd)
mkdir -p "$state"
state=$(cd "$state" && pwd)
if [ "$fresh" = 1 ]; then
    rm -rf "${state:?}/etc" "${state:?}/work"
fi

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
[ -z "$lan_server" ] || [ "$mode" = run ] || die "--lan-server needs run"
set -- --root "$root" --state "$state" ${role:+--role "$role"} ${lan_server:+--lan-server "$lan_server"} \
    __inside "$@"
# Without a PID namespace nothing forks, so the command keeps this pid.
namespaces="--mount --net"
[ "$mode" = run ] && namespaces="$namespaces --pid --fork --mount-proc"
[ "$(id -u)" -eq 0 ] || namespaces="--user --map-root-user $namespaces"
# shellcheck disable=SC2086 # one word per option
exec unshare $namespaces -- "$self" "$@"
