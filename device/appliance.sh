#!/bin/sh
# The emulated appliance: runs a command inside a private mount and network
# namespace that looks like the device to everything started in it. Its
# addresses and names are these (the README has them in a table, and says
# which switches govern what).
#
# The router role (the default):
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
#   |      2001:db8:ffff::1/64                2001:db8:0:1::1/64|
#   |   |                                `-- lan1               |
#   |  nat PREROUTING: the port forwards of                     |
#   |     /etc/tavo/port_forwards.rules (to the LAN host)       |
#   |  nat POSTROUTING: -o wan MASQUERADE                       |
#   |  forwarding on (IPv4 and IPv6; IPv6 is not NATed)         |
#   +---|-----------------------------------|-----------------+
#       | veth                              | veth
#   netns "wan" (the Internet)          netns "lan" (a LAN host)
#     eth0 203.0.113.2/24                 eth0 192.0.2.10/24 via 192.0.2.1
#          2001:db8:ffff::2/64                 2001:db8:0:1::10/64
#          2001:db8:0:1::/64 via               via 2001:db8:0:1::1
#            2001:db8:ffff::1
#
# The bridge role: wan and lan1 are the two ports of br-lan, the device's
# only address is on br-lan, and the LAN host and the WAN host share its
# subnet. Nothing is routed (forwarding off) or NATed: the port forwards
# stay in the nat table, but match nothing, as what arrives on wan enters
# the IP layer on br-lan. br_netfilter hands the frames br-lan bridges to
# iptables and ip6tables (in the router role it does not: frames between
# LAN ports are the LAN's own).
#
#   namespace "device"
#   +-----------------------------------------------------------+
#   |  br-lan 192.0.2.1/24, 2001:db8:0:1::1/64                  |
#   |   |-- wan                          `-- lan1               |
#   +---|-----------------------------------|-----------------+
#   netns "wan"                         netns "lan"
#     eth0 192.0.2.20/24                  eth0 192.0.2.10/24
#          2001:db8:0:1::20/64                 2001:db8:0:1::10/64
#
# The role is --role when given, else the one /etc/tavoinfo.conf names
# (net_topology). Every address is usable at once (no duplicate address
# detection). The two hosts are named network namespaces of the device's own
# /run, so they live and die with the device (`ip netns exec lan CMD` inside
# it).
#
# Usage: appliance.sh --root ROOT --state STATE [--fresh] [--role ROLE] exec|run [--] CMD [ARG...]
#   ROOT   an appliance root laid out by `cmake --install` (its etc/ is used)
#   STATE  where the device's own changes to /etc persist between runs
#   --fresh  forget those changes first (factory reset)
#   --role   router or bridge: written to /etc/tavoinfo.conf
#   --lan-server PROGRAM  started on the LAN host with the argument 80, as
#            the server behind the port forward (with run only: it lives as
#            long as the device)
#   exec   CMD runs in the device as this process (same pid), with no
#          firewall-security rules in force: a test starts from the
#          device's own tables
#   run    CMD runs as the first process of a PID namespace of the device's
#          own: when it ends, every process of the device ends with it. The
#          device boots first: the firewall-security script's start puts
#          the settings files of /etc/fw_security in force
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

# The appliance root's /usr/lib (the platform's private programs in
# usr/lib/tavo, the core library they link) is laid under the host's,
# read-only; the host's files win. A cross build runs under qemu-user, which
# finds the target's loader and libraries through QEMU_LD_PREFIX; a program
# started with an environment of its own (the firewall program, started by
# the module; the service, by its unit) has none, so the target's own root
# (/lib, /usr/lib) is laid there too.
setup_usr_lib() {
    lower=/usr/lib
    prefix=${QEMU_LD_PREFIX:-}
    for dir in "$root/usr/lib" ${prefix:+"$prefix/lib" "$prefix/usr/lib"}; do
        [ ! -d "$dir" ] || lower=$lower:$dir
    done
    [ "$lower" = /usr/lib ] || mount -t overlay overlay -o "lowerdir=$lower" /usr/lib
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
    setup_usr_lib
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
# /proc/net/ip_tables_names (and ip6_tables_names).
setup_iptables() {
    for tool in iptables iptables-save iptables-restore ip6tables ip6tables-save ip6tables-restore; do
        ln -sfn "/usr/sbin/${tool%%tables*}tables-legacy${tool#*tables}" "/etc/alternatives/$tool"
    done
}

# A host on the far end of a veth whose near end is the device's $2, with the
# addresses $3 (IPv4) and $4 (IPv6). Its end goes up after the device's (see
# hosts_up).
add_host() {
    host=$1
    ip netns add "$host"
    # shellcheck disable=SC2086 # one word per setting
    ip netns exec "$host" sysctl -qw $no_dad
    ip link add "$2" type veth peer name eth0 netns "$host"
    ip -n "$host" link set lo up
    ip -n "$host" addr add "$3" dev eth0
    ip -n "$host" addr add "$4" dev eth0 nodad
}

# When a host's end is up before the device's, the host's neighbor
# solicitations go unanswered for a second or two after the device's end
# comes up; so the hosts' ends go up last.
hosts_up() {
    ip -n wan link set eth0 up
    ip -n lan link set eth0 up
}

# The device's own address on $1 (IPv4 and IPv6).
add_address() {
    ip addr add "$2" dev "$1"
    ip addr add "$3" dev "$1" nodad
}

setup_router() {
    add_host wan wan 203.0.113.2/24 2001:db8:ffff::2/64
    add_address wan 203.0.113.1/24 2001:db8:ffff::1/64
    ip link set wan up
    ip link add br-lan type bridge
    add_host lan lan1 192.0.2.10/24 2001:db8:0:1::10/64
    ip link set lan1 master br-lan
    ip link set lan1 up
    add_address br-lan 192.0.2.1/24 2001:db8:0:1::1/64
    ip link set br-lan up
    hosts_up
    ip -n lan route add default via 192.0.2.1
    ip -n lan -6 route add default via 2001:db8:0:1::1
    # The LAN's prefix is routed to the device, as a provider would.
    ip -n wan -6 route add 2001:db8:0:1::/64 via 2001:db8:ffff::1
    sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    sysctl -qw net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0
    iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE
}

setup_bridge() {
    ip link add br-lan type bridge
    add_host wan wan 192.0.2.20/24 2001:db8:0:1::20/64
    add_host lan lan1 192.0.2.10/24 2001:db8:0:1::10/64
    for port in wan lan1; do
        ip link set "$port" master br-lan
        ip link set "$port" up
    done
    add_address br-lan 192.0.2.1/24 2001:db8:0:1::1/64
    ip link set br-lan up
    hosts_up
    sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0
    sysctl -qw net.bridge.bridge-nf-call-iptables=1 net.bridge.bridge-nf-call-ip6tables=1
}

setup_network() {
    ip link set lo up
    # shellcheck disable=SC2086 # one word per setting
    sysctl -qw $no_dad
    case "$1" in
    bridge) setup_bridge ;;
    *) setup_router ;;
    esac
    # Room for bursts of log lines on /dev/log before a receiver reads them.
    sysctl -qw net.unix.max_dgram_qlen=512
    iptables-restore -w --noflush /etc/tavo/port_forwards.rules
}

# No duplicate address detection, for the link-local addresses too: an
# address is usable as soon as it is there.
no_dad="net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0"

# The role: written to /etc/tavoinfo.conf when given, read from it when not.
set_role() {
    info=/etc/tavoinfo.conf
    [ -f "$info" ] || die "$info missing from the appliance root"
    if [ -z "$1" ]; then
        role=$(sed -n 's/^net_topology=//p' "$info")
        return 0
    fi
    sed "s/^net_topology=.*/net_topology=$1/" "$info" >"$info.new"
    mv "$info.new" "$info"
}

# The firewall-security rules of the settings files, as the device puts them
# in force at boot; a failure is reported and the device still comes up.
boot_firewall() {
    /etc/fw_security/sysconf/iptables_security.sh start ||
        printf 'appliance: the firewall-security script failed at boot\n' >&2
}

inside() {
    setup_mounts
    setup_iptables
    set_role "$role"
    setup_network "$role"
    [ "$mode" != run ] || boot_firewall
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
    __inside) [ $# -ge 2 ] || usage; mode=$2; shift 2; inside_mode=1; break ;;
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
    __inside "$mode" "$@"
# Without a PID namespace nothing forks, so the command keeps this pid.
namespaces="--mount --net"
[ "$mode" = run ] && namespaces="$namespaces --pid --fork --mount-proc"
[ "$(id -u)" -eq 0 ] || namespaces="--user --map-root-user $namespaces"
# shellcheck disable=SC2086 # one word per option
exec unshare $namespaces -- "$self" "$@"
