#!/bin/sh
# Boots the appliance's disk image under qemu-system (TCG), its wan and lan1
# NICs attached to a WAN host and a LAN host in network namespaces, addressed
# as the emulated appliance's router role has them (README), and its
# management page and API (TCP 443 on the device) forwarded to 127.0.0.1.
#
#   boot.sh up IMAGE_DIR INSTANCE_DIR [--port PORT] [--fresh] [--quiet]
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

# The tap qemu opened for a NIC ($1), moved to host $2 as its eth0 with the
# addresses $3 (IPv4) and $4 (IPv6).
attach_host() {
    tries=0
    until ip link show "$1" >/dev/null 2>&1; do
        kill -0 "$qemu_pid" 2>/dev/null || return 1
        tries=$((tries + 1))
        [ "$tries" -le 600 ] || return 1
        sleep 0.05
    done
    ip link set "$1" netns "$2"
    ip -n "$2" link set "$1" name eth0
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

# Inside the namespaces: qemu, the hosts, and a wait for qemu's end.
inside() {
    image=$1
    dir=$2
    quiet=$3
    qemu_machine "$image"
    setup_hosts
    serial="-chardev stdio,id=console,signal=off,logfile=$dir/console.log"
    [ "$quiet" = 0 ] || serial="-chardev file,id=console,path=$dir/console.log"
    # shellcheck disable=SC2086 # one word per option
    $qemu $machine -smp 2 -m 1024 -accel tcg,thread=multi,tb-size=256 -display none \
        -monitor none -no-user-config -nodefaults $serial -serial chardev:console \
        -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
        -append "root=/dev/vda rw console=$console quiet systemd.show_status=1" \
        -drive "file=$dir/disk.qcow2,if=none,id=disk,format=qcow2,cache=writeback" \
        -device virtio-blk-pci,drive=disk \
        -netdev tap,id=wan,ifname=tapwan,script=no,downscript=no \
        -device "virtio-net-pci,netdev=wan,mac=$WAN_MAC" \
        -netdev tap,id=lan,ifname=taplan,script=no,downscript=no \
        -device "virtio-net-pci,netdev=lan,mac=$LAN_MAC" \
        -chardev "socket,id=qga,path=$dir/qga.sock,server=on,wait=off" \
        -device virtio-serial-pci -device virtserialport,chardev=qga,name=org.qemu.guest_agent.0 \
        -object rng-random,id=rng,filename=/dev/urandom -device virtio-rng-pci,rng=rng \
        -pidfile "$dir/qemu.pid" </dev/null &
    qemu_pid=$!
    attach_host tapwan wan 203.0.113.2/24 2001:db8:ffff::2/64 || die "qemu did not start"
    attach_host taplan lan 192.0.2.10/24 2001:db8:0:1::10/64 || die "qemu did not start"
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
    while [ $# -gt 0 ]; do
        case "$1" in
        --port) [ $# -ge 2 ] || die "--port needs a number"; port=$2; shift ;;
        --fresh) fresh=1 ;;
        --quiet) quiet=1 ;;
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
    setsid unshare --mount --net -- "$self" __inside "$image" "$dir" "$quiet" &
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
up) [ $# -ge 2 ] || die "usage: boot.sh up IMAGE_DIR INSTANCE_DIR [--port PORT] [--fresh] [--quiet]"; up "$@" ;;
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
