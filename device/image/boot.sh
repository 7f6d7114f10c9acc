#!/bin/sh
# Boots the appliance's disk image under qemu-system (TCG), its wan and lan1
# NICs attached to a WAN host and a LAN host in network namespaces, addressed
# as the emulated appliance's router role has them (README), and its
# management page and API (TCP 443 on the device) forwarded to 127.0.0.1.
#
#   boot.sh up IMAGE_DIR INSTANCE_DIR [--port PORT] [--fresh] [--quiet] [--peers]
#   boot.sh exec INSTANCE_DIR lan|wan -- CMD [ARG...]
#   boot.sh agent INSTANCE_DIR ARGS...     the guest agent (tavo-qga ARGS)
#   boot.sh stop INSTANCE_DIR              a clean power-off
#
# up runs until the machine is off: its disk, INSTANCE_DIR/disk.qcow2, a
# copy-on-write layer over IMAGE_DIR/disk.img, is kept between boots (made
# anew with --fresh), so what the device wrote survives a reboot and a power
# cut as much as it would on a real disk: qemu's write-back cache holds what
# the guest did not flush, and a SIGKILL of qemu loses it. The console goes
# to INSTANCE_DIR/console.log, and to the terminal unless --quiet. up prints
# "tavo-boot: port PORT" once the forward listens (PORT 0 or none: a free
# one) and "tavo-boot: ready" once systemd has finished booting. Ctrl-C or
# SIGTERM powers the machine off cleanly. INSTANCE_DIR/qemu.pid is qemu's
# pid while it runs, INSTANCE_DIR/ns.pid that of the namespaces' holder.
# Where the host's side of the guest agent lies: TAVO_QGA (a program).
#
# --peers boots a second, small machine beside the device from the same
# image (INSTANCE_DIR/peers/, its disk a fresh copy-on-write layer each
# time), for VPN software that needs a Debian kernel at both ends of a
# tunnel through the device. It runs no systemd and none of the device's
# units: its init loads the virtio modules and becomes the guest agent
# (INSTANCE_DIR/peers/qga.sock), through which its user does the rest. Its
# NIC of MAC 52:54:00:7a:01:01 is on the WAN side, that of ...:01:02 on the
# LAN side: each host's eth0 is then a bridge holding the device's tap and
# the peers machine's, with the host's addresses on it.
set -eu

die() {
    printf 'tavo-boot: %s\n' "$*" >&2
    exit 2
}

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
qga=${TAVO_QGA:-tavo-qga}

# The MAC addresses the image's .link files name wan and lan1 by.
WAN_MAC=52:54:00:7a:00:01
LAN_MAC=52:54:00:7a:00:02
PEER_WAN_MAC=52:54:00:7a:01:01
PEER_LAN_MAC=52:54:00:7a:01:02

qemu_machine() {
    case "$(file -bL "$1/vmlinuz")" in
    *ARM64* | *aarch64*)
        qemu="qemu-system-aarch64"
        # pauth-impdef: the same pointer authentication, far cheaper to emulate.
        machine="-M virt -cpu max,pauth-impdef=on"
        console=ttyAMA0
        ;;
    *)
        qemu="qemu-system-x86_64"
        machine="-M q35 -cpu max"
        console=ttyS0
        ;;
    esac
    command -v "$qemu" >/dev/null 2>&1 || die "$qemu is missing (./tavo setup installs qemu-system)"
}

# The LAN host and the WAN host, as named network namespaces of this mount
# namespace's own /run: they go with it.
setup_hosts() {
    mount --make-rprivate /
    mount -t tmpfs -o mode=0755,size=1m tmpfs /run
    ip link set lo up
    for host in wan lan; do
        ip netns add "$host"
        ip -n "$host" link set lo up
        ip netns exec "$host" sysctl -qw net.ipv6.conf.all.accept_dad=0 \
            net.ipv6.conf.default.accept_dad=0
    done
}

# Waits for the tap $1 that qemu ($2, its pid) opens.
await_tap() {
    tries=0
    until ip link show "$1" >/dev/null 2>&1; do
        kill -0 "$2" 2>/dev/null || return 1
        tries=$((tries + 1))
        [ "$tries" -le 600 ] || return 1
        sleep 0.05
    done
}

# The tap qemu opened for a NIC ($1), moved to host $2 as its eth0 with the
# addresses $3 (IPv4) and $4 (IPv6); with the peers machine ($5, its tap on
# that side), eth0 is a bridge of the two taps.
attach_host() {
    await_tap "$1" "$qemu_pid" || return 1
    ip link set "$1" netns "$2"
    if [ -n "${5:-}" ]; then
        await_tap "$5" "$peers_pid" || return 1
        ip link set "$5" netns "$2"
        ip -n "$2" link add eth0 type bridge forward_delay 0
        for tap in "$1" "$5"; do
            ip -n "$2" link set "$tap" master eth0
            ip -n "$2" link set "$tap" up
        done
    else
        ip -n "$2" link set "$1" name eth0
    fi
    ip -n "$2" addr add "$3" dev eth0
    ip -n "$2" addr add "$4" dev eth0 nodad
    ip -n "$2" link set eth0 up
}

route_hosts() {
    ip -n lan route add default via 192.0.2.1
    ip -n lan -6 route add default via 2001:db8:0:1::1
    # The LAN's prefix is routed to the device, as a provider would.
    ip -n wan -6 route add 2001:db8:0:1::/64 via 2001:db8:ffff::1
}

# A machine of image $1 under qemu, in the background: its disk, agent
# socket and pid file in $2, its wan and lan NICs the taps $3wan and $3lan
# of MACs $4 and $5, the kernel's command line $6 after the root's; the
# rest are the machine's own options (its console's chardev among them).
start_qemu() {
    image=$1 files=$2 taps=$3 wan_mac=$4 lan_mac=$5 cmdline=$6
    shift 6
    # shellcheck disable=SC2086 # one word per option
    $qemu $machine "$@" -display none -monitor none -no-user-config -nodefaults \
        -serial chardev:console -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
        -append "root=/dev/vda rw console=$console quiet $cmdline" \
        -drive "file=$files/disk.qcow2,if=none,id=disk,format=qcow2,cache=writeback" \
        -device virtio-blk-pci,drive=disk \
        -netdev "tap,id=wan,ifname=${taps}wan,script=no,downscript=no" \
        -device "virtio-net-pci,netdev=wan,mac=$wan_mac" \
        -netdev "tap,id=lan,ifname=${taps}lan,script=no,downscript=no" \
        -device "virtio-net-pci,netdev=lan,mac=$lan_mac" \
        -chardev "socket,id=qga,path=$files/qga.sock,server=on,wait=off" \
        -device virtio-serial-pci -device virtserialport,chardev=qga,name=org.qemu.guest_agent.0 \
        -object rng-random,id=rng,filename=/dev/urandom -device virtio-rng-pci,rng=rng \
        -pidfile "$files/qemu.pid" </dev/null &
}

# The peers machine (--peers): one vCPU, no systemd; its init, PID 1 to the
# end, loads the modules its agent and NICs need and then is the agent.
start_peers() {
    image=$1
    dir=$2/peers
    rm -rf "$dir"
    mkdir -p "$dir"
    qemu-img create -q -f qcow2 -b "$image/disk.img" -F raw "$dir/disk.qcow2" ||
        die "cannot make the peers machine's disk in $dir"
    # The agent's port is its only virtio serial port, named by the
    # number of its device.
    port='/dev/vport*p1'
    init="/sbin/modprobe -a virtio_console virtio_net; until test -e $port; do sleep 0.1; done;"
    init="$init exec /usr/sbin/qemu-ga -m virtio-serial -p $port"
    start_qemu "$image" "$dir" tapp "$PEER_WAN_MAC" "$PEER_LAN_MAC" "init=/bin/sh -- -c \"$init\"" \
        -smp 1 -m 512 -accel tcg,tb-size=128 -chardev "file,id=console,path=$dir/console.log"
    peers_pid=$!
}

# Inside the namespaces: qemu, the hosts, and a wait for qemu's end.
inside() {
    image=$1
    dir=$2
    quiet=$3
    peers=$4
    qemu_machine "$image"
    setup_hosts
    serial="stdio,id=console,signal=off,logfile=$dir/console.log"
    [ "$quiet" = 0 ] || serial="file,id=console,path=$dir/console.log"
    start_qemu "$image" "$dir" tap "$WAN_MAC" "$LAN_MAC" systemd.show_status=1 \
        -smp 2 -m 1024 -accel tcg,thread=multi,tb-size=256 -chardev "$serial"
    qemu_pid=$!
    peer_wan="" peer_lan="" peers_pid=""
    if [ "$peers" = 1 ]; then
        # The peers machine is there for the device alone: it goes with it.
        trap 'kill -KILL "$peers_pid" 2>/dev/null || :' EXIT
        start_peers "$image" "$dir"
        peer_wan=tappwan peer_lan=tapplan
    fi
    attach_host tapwan wan 203.0.113.2/24 2001:db8:ffff::2/64 "$peer_wan" || die "qemu did not start"
    attach_host taplan lan 192.0.2.10/24 2001:db8:0:1::10/64 "$peer_lan" || die "qemu did not start"
    route_hosts
    status=0
    wait "$qemu_pid" || status=$?
    exit "$status"
}

# A connection to the forwarded port, carried to the device's TCP 443 from
# the LAN host (socat starts one of these per connection).
forward() {
    dir=$1
    exec nsenter -t "$(cat "$dir/ns.pid")" -m -n -- ip netns exec lan \
        socat STDIO TCP:192.0.2.1:443,connect-timeout=30
}

stop_machine() {
    dir=$1
    pid=$(cat "$dir/qemu.pid" 2>/dev/null) || return 0
    "$qga" "$dir/qga.sock" poweroff 2>/dev/null || kill -TERM "$pid" 2>/dev/null || :
}

up() {
    image=$(cd "$1" && pwd) || die "no image at $1"
    dir=$2
    shift 2
    port=0
    fresh=0
    quiet=0
    peers=0
    while [ $# -gt 0 ]; do
        case "$1" in
        --port) [ $# -ge 2 ] || die "--port needs a number"; port=$2; shift ;;
        --fresh) fresh=1 ;;
        --quiet) quiet=1 ;;
        --peers) peers=1 ;;
        *) die "unknown option: $1" ;;
        esac
        shift
    done
    [ -f "$image/disk.img" ] || die "no disk image in $image (./tavo image)"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ ! -s "$dir/ns.pid" ] || ! kill -0 "$(cat "$dir/ns.pid")" 2>/dev/null ||
        die "the machine of $dir is already running"
    # The forward's log goes too: its port is read from it, and the new
    # log may not have replaced the last boot's yet when it is read.
    rm -f "$dir/qemu.pid" "$dir/ns.pid" "$dir/qga.sock" "$dir/port" "$dir/forward.log"
    if [ "$fresh" = 1 ] || [ ! -f "$dir/disk.qcow2" ]; then
        rm -f "$dir/disk.qcow2"
        qemu-img create -q -f qcow2 -b "$image/disk.img" -F raw "$dir/disk.qcow2" ||
            die "cannot make the machine's disk in $dir"
    fi
    : >"$dir/console.log"
    # A session of its own: a Ctrl-C on the terminal reaches this script,
    # which powers the machine off, not qemu, which would end at once.
    setsid unshare --mount --net -- "$self" __inside "$image" "$dir" "$quiet" "$peers" &
    holder=$!
    printf '%s\n' "$holder" >"$dir/ns.pid"
    trap 'stop_machine "$dir"' INT TERM
    # In a session of its own, so that its end takes the connections it
    # forked with it.
    setsid socat -d -d "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
        "EXEC:$self __forward $dir" 2>"$dir/forward.log" &
    forwarder=$!
    until port=$(sed -n '/listening on/{s/.*:\([0-9][0-9]*\)$/\1/p;q;}' "$dir/forward.log" 2>/dev/null) &&
        [ -n "$port" ]; do
        kill -0 "$forwarder" 2>/dev/null || break
        sleep 0.05
    done
    if [ -n "$port" ]; then
        printf '%s\n' "$port" >"$dir/port"
        printf 'tavo-boot: port %s\n' "$port"
    else
        printf 'tavo-boot: the forward to 127.0.0.1 did not start (%s)\n' "$dir/forward.log" >&2
    fi
    await_boot "$dir" &
    waiter=$!
    status=0
    wait "$holder" || status=$?
    while kill -0 "$holder" 2>/dev/null; do wait "$holder" || status=$?; done
    kill -- -"$forwarder" 2>/dev/null || :
    kill "$waiter" 2>/dev/null || :
    wait "$forwarder" 2>/dev/null || :
    rm -f "$dir/qemu.pid" "$dir/ns.pid" "$dir/port"
    printf 'tavo-boot: the machine is off\n'
    return "$status"
}

# Says ready once systemd has finished booting (or has given up on a unit).
await_boot() {
    "$qga" "$1/qga.sock" ping 600 || return 0
    "$qga" "$1/qga.sock" exec /bin/systemctl is-system-running --wait >/dev/null 2>&1 || :
    printf 'tavo-boot: ready\n'
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
up) [ $# -ge 2 ] || die "usage: boot.sh up IMAGE_DIR INSTANCE_DIR [--port PORT] [--fresh] [--quiet] [--peers]"; up "$@" ;;
__inside) inside "$@" ;;
__forward) forward "$@" ;;
exec)
    { [ $# -ge 4 ] && [ "$3" = -- ]; } || die "usage: boot.sh exec INSTANCE_DIR lan|wan -- CMD [ARG...]"
    dir=$1
    host=$2
    shift 3
    case "$host" in lan | wan) ;; *) die "no such host: $host (lan or wan)" ;; esac
    pid=$(cat "$dir/ns.pid" 2>/dev/null) || die "the machine of $dir is not running"
    exec nsenter -t "$pid" -m -n -- ip netns exec "$host" "$@"
    ;;
agent) [ $# -ge 2 ] || die "usage: boot.sh agent INSTANCE_DIR ARGS..."; dir=$1; shift; exec "$qga" "$dir/qga.sock" "$@" ;;
stop) [ $# -eq 1 ] || die "usage: boot.sh stop INSTANCE_DIR"; stop_machine "$1" ;;
*) die "usage: boot.sh up|exec|agent|stop ..." ;;
esac
