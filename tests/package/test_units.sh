#!/bin/sh
# The service's systemd units as the platform's package installs them.
# systemd-analyze verifies the pair and rates the service's sandbox; then the
# service starts as systemd would start it: systemd-socket-activate holds the
# socket unit's listeners with its names and starts the service unit's
# commands at the first connection, inside the emulated appliance, in the
# unit's sandbox as far as it can be had without systemd: the package's
# configure run first (its user, the settings folder's group, the tmpfiles
# entries), the ExecStartPre= lines marked "+" as root, the rest as the
# unit's user and group with its capabilities (bounding set and ambient),
# no new privileges, its umask, its state and runtime folders made its
# user's, a read-only file system but for those and the ReadWritePaths=
# folders (ProtectSystem=strict), the ReadOnlyPaths= ones read-only within
# them, and a /tmp of its own.
#
# Checked: the first connection is answered over the Unix socket; the
# service runs as the unit's user with the two capabilities alone; HTTPS
# serves the API and the management page with the key and tokens the first
# start made (owner-only files; the read-only one may read, not update); an
# update goes through iptables over HTTPS and the Unix socket, after root's
# command line made the API's lock; as that user the service takes the
# iptables lock and replaces settings files, and cannot rename or alter
# sysconf/; with the table lists root's again, root's start of the firewall
# program gives them back to the service; a second start keeps the key and
# the tokens, a lost certificate makes a new key; without either capability
# the update fails. Needs root (a second user).
#
#   test_units.sh SOURCE_DIR PACKAGE...
set -eu

# The values of KEY $2 in unit file $1, one a line, continued lines joined.
unit_values() {
    awk -v key="$2" '
        { line = line $0 }
        /\\$/ { sub(/\\$/, " ", line); next }
        index(line, key "=") == 1 { print substr(line, length(key) + 2) }
        { line = "" }' "$1"
}

# What the platform's package does at its configure, run from its control
# files in $1 (here the appliance's /etc, fresh at each start, takes the
# service's user, the settings folder's group and the tmpfiles entries).
# The override's record outlives a fresh /etc: it is made anew.
configure_package() {
    dpkg-statoverride --remove /etc/fw_security >/dev/null 2>&1 || :
    DPKG_MAINTSCRIPT_PACKAGE=tavo-platform DPKG_MAINTSCRIPT_NAME=postinst \
        sh "$1/postinst" configure "" >/dev/null
}

# The service's state or runtime folder $1 as systemd makes it for the
# unit's user $2: made with mode $3 when missing, and everything in it handed
# to that user when the folder is not theirs yet (as at the first start as
# that user after one as root).
service_folder() {
    [ -d "$1" ] || mkdir -m "$3" "$1"
    [ "$(stat -c %U:%G "$1")" = "$2:$2" ] || chown -R "$2:$2" "$1"
}

# The unit's ExecStartPre= lines that systemd runs with full privileges
# ("+"), now, as root and outside the sandbox; "-" lets one fail.
privileged_pre() {
    unit_values "$1" ExecStartPre | while read -r line; do
        prefix=${line%%[!-+@:!]*}
        case "$prefix" in *+*) ;; *) continue ;; esac
        case "$prefix" in
        *-*) sh -c "${line#"$prefix"}" 2>/dev/null || : ;;
        *) sh -c "${line#"$prefix"}" || exit 2 ;;
        esac
    done
}

# The others, joined by && for the service's own shell.
unprivileged_pre() {
    unit_values "$1" ExecStartPre | while read -r line; do
        case "${line%%[!-+@:!]*}" in *+*) continue ;; esac
        printf '%s && ' "$line"
    done
}

# Inside the appliance: the sandbox of service unit $1, but for the
# capability $2 if given, then its commands as its user. Keeps this
# process's pid for the service, which the handed-in sockets are meant for.
sandbox() {
    control=$1
    service=$2
    drop=${3:-}
    # As on a device where nothing took the iptables lock before the service
    # (the appliance's own set-up does): the tmpfiles entry has to make it.
    rm -f /run/xtables.lock
    configure_package "$control"
    # The appliance's /etc is an overlay, where no one can rename a folder
    # of its lower layer (EXDEV): sysconf/ made anew in the upper one, as a
    # device's own file system holds it, so that only the sandbox keeps the
    # service's user from renaming it.
    cp -a /etc/fw_security/sysconf /etc/fw_security/sysconf.new
    rm -rf /etc/fw_security/sysconf
    mv /etc/fw_security/sysconf.new /etc/fw_security/sysconf
    user=$(unit_values "$service" User)
    [ "$(unit_values "$service" Group)" = "$user" ] || exit 2
    id -u "$user" >/dev/null || exit 2
    for dir in $(unit_values "$service" RuntimeDirectory); do
        service_folder "/run/$dir" "$user" 0755
    done
    mode=$(unit_values "$service" StateDirectoryMode)
    for dir in $(unit_values "$service" StateDirectory); do
        service_folder "/var/lib/$dir" "$user" "${mode:-0755}"
    done
    privileged_pre "$service"
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
    writable="/dev /proc /sys /tmp /var/tmp"
    for path in $(unit_values "$service" StateDirectory | sed 's|[^ ]*|/var/lib/&|g') \
        $(unit_values "$service" RuntimeDirectory | sed 's|[^ ]*|/run/&|g') \
        $(unit_values "$service" ReadWritePaths); do
        case "$path" in -*) path=${path#-} ;; *) [ -e "$path" ] || exit 2 ;; esac
        [ -e "$path" ] || continue
        mount --bind "$path" "$path"
        writable="$writable $path"
    done
    awk '{ print $5 }' /proc/self/mountinfo | sort -u | while read -r point; do
        for keep in $writable; do
            case "$point" in "$keep" | "$keep"/*) continue 2 ;; esac
        done
        mount -o remount,bind,ro "$point" 2>/dev/null || :
    done
    for path in $(unit_values "$service" ReadOnlyPaths); do
        mount --bind "$path" "$path"
        mount -o remount,bind,ro "$path"
    done
    if touch /etc/tavoinfo.conf 2>/dev/null || touch /usr/.sandbox 2>/dev/null; then
        echo "sandbox: the file system is still writable" >&2
        exit 2
    fi

    caps=""
    for cap in $(unit_values "$service" CapabilityBoundingSet); do
        cap=$(printf '%s' "${cap#CAP_}" | tr '[:upper:]' '[:lower:]')
        [ "$cap" = "$drop" ] || caps="$caps,+$cap"
    done
    ambient=""
    for cap in $(unit_values "$service" AmbientCapabilities); do
        cap=$(printf '%s' "${cap#CAP_}" | tr '[:upper:]' '[:lower:]')
        [ "$cap" = "$drop" ] || ambient="$ambient,+$cap"
    done
    nnp=""
    [ "$(unit_values "$service" NoNewPrivileges)" != yes ] || nnp=--no-new-privs
    umask=$(unit_values "$service" UMask)
    pre=$(unprivileged_pre "$service")
    start=$(unit_values "$service" ExecStart)
    # shellcheck disable=SC2086 # none or one option
    exec setpriv --reuid="$user" --regid="$user" --init-groups --bounding-set="-all$caps" \
        --inh-caps="-all$ambient" --ambient-caps="-all$ambient" $nnp -- \
        sh -c "umask ${umask:-0022} && $pre exec $start"
}

if [ "${1:-}" = __sandbox ]; then
    shift
    sandbox "$@"
fi

top=$1
shift
# The service runs as a user of its own, which a user namespace of one
# mapped uid cannot hold.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the service's user needs root"
    exit 77
fi
# Mount and network namespaces of the test's own: the package's /usr over
# the host's, and a /var/lib and a /run where the units make their files.
if [ "${TAVO_UNITS_TEST_INSIDE:-}" != 1 ]; then
    TAVO_UNITS_TEST_INSIDE=1 exec unshare --mount --net -- sh "$0" "$top" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-units-test.XXXXXX")
activator=""
cleanup() {
    [ -z "$activator" ] || kill -KILL "$activator" 2>/dev/null || :
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=../support/checks.sh
. "$top/tests/support/checks.sh"

root=$work/root
mkdir -p "$root" "$work/var/upper" "$work/var/work"
control=$work/control
for deb in "$@"; do
    dpkg-deb -x "$deb" "$root"
    [ "$(dpkg-deb -f "$deb" Package)" != tavo-platform ] || dpkg-deb -e "$deb" "$control"
done
[ -f "$control/postinst" ] || fail "no tavo-platform package among $*"
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
mount -t overlay overlay \
    -o "lowerdir=/var/lib,upperdir=$work/var/upper,workdir=$work/var/work" /var/lib
mount -t tmpfs -o mode=0755 tmpfs /run
ip link set lo up

units=/usr/lib/systemd/system
socket_unit=$units/tavo-webapi.socket
service_unit=$units/tavo-webapi.service
if [ ! -f "$socket_unit" ] || [ ! -f "$service_unit" ]; then
    fail "the packages hold no tavo-webapi units"
fi

out=$(systemd-analyze verify --man=no "$socket_unit" "$service_unit" 2>&1) ||
    fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
# The exposure this sandbox has under systemd 252 (Debian 12), 1.5; a
# setting dropped raises it (the unit's comments say what stays and why).
systemd-analyze security --offline=true --threshold=15 "$service_unit" >"$work/security" 2>&1 ||
    fail "the sandbox is weaker than it was: $(grep -e '✗' -e 'Overall' "$work/security")"

listen=""
count=0
for address in $(unit_values "$socket_unit" ListenStream); do
    case "$address" in /*) mkdir -p "$(dirname "$address")" ;; esac
    listen="$listen -l $address"
    count=$((count + 1))
done
name=$(unit_values "$socket_unit" FileDescriptorName)
names=$name
i=1
while [ "$i" -lt "$count" ]; do
    names="$names:$name"
    i=$((i + 1))
done
socket=$(unit_values "$socket_unit" ListenStream | grep '^/')
port=$(unit_values "$socket_unit" ListenStream | grep -v '^/' | sed 's/.*://')
service_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin
token=/var/lib/tavo-webapi/token
read_only=/var/lib/tavo-webapi/read-only-token
cert=/var/lib/tavo-webapi/tls/cert.pem
key=/var/lib/tavo-webapi/tls/key.pem

listening() {
    [ "$(grep -c '^Listening on' "$work/out")" -eq "$count" ]
}

# The socket unit's listeners, and the service at the first connection; $1,
# if given, the capability it lacks. Its environment is the PATH systemd
# gives a service, and in a cross build the emulator's library folder.
start_service() {
    # shellcheck disable=SC2086 # one word per option
    systemd-socket-activate $listen --fdname="$names" -E PATH="$service_path" \
        ${QEMU_LD_PREFIX:+-E QEMU_LD_PREFIX="$QEMU_LD_PREFIX"} -- \
        "$top/device/appliance.sh" --root "$root" --state "$work/device" --fresh run -- \
        sh "$0" __sandbox "$control" "$service_unit" "$@" >"$work/out" 2>&1 &
    activator=$!
    eventually listening || fail "systemd-socket-activate does not listen"
}

service_pid() {
    pgrep -P "$activator" || fail "the service is not running"
}

# A command in the service's namespaces (its /proc is the appliance's PID
# namespace's): as root, or as the service's user without capabilities.
as_root() {
    nsenter -t "$(service_pid)" -m -n -p -- "$@"
}
as_service() {
    nsenter -t "$(service_pid)" -m -n -p -S "$uid" -G "$gid" -- "$@"
}

stop_service() {
    service=$(service_pid)
    kill -TERM "$service"
    status=0
    wait "$activator" || status=$?
    activator=""
    [ "$status" -eq 0 ] || fail "the service ended with status $status on SIGTERM"
}

status_request='{"api":"TAVO.Core.Security.VPNPassthrough.Status","method":"get"}'
status_answer='{"error_code":0,"data":{"support_vpn_passthrough":true}}'
set_request='{"api":"TAVO.Core.Security.VPNPassthrough","method":"set","params":'
set_request=$set_request'{"adapter":"br-lan","pptp_passthrough_enable":false,'
set_request=$set_request'"ipsec_passthrough_enable":true,"l2tp_passthrough_enable":false}}'

over_unix() {
    curl -sS -m 30 --unix-socket "$socket" -H 'Content-Type: application/json' -d "$1" \
        http://localhost/api
}

# Request $1 over HTTPS with the token in file $2 (the full one unless given).
over_https() {
    curl -sS -m 30 --cacert "$cert" -H "Authorization: Bearer $(cat "${2:-$token}")" \
        -H 'Content-Type: application/json' -d "$1" "https://localhost:$port/api"
}

owner_only() {
    [ "$(stat -c %a "$1")" = 600 ] || fail "$1 has mode $(stat -c %a "$1")"
}

# First start: the first connection starts the service, whose first start
# makes the token, the key and the certificate.
start_service
[ ! -e "$token" ] || fail "the service started before the first connection"
answer=$(over_unix "$status_request") || fail "no answer over the Unix socket"
[ "$answer" = "$status_answer" ] || fail "the Unix socket answered $answer"
grep -q "^tavo-webapi serve: ready on .*unix:$socket (handed in), https://.*:$port (handed in)" \
    "$work/out" ||
    fail "the service does not serve the handed-in sockets"
# It runs as the unit's user, with the unit's capabilities alone, ambient
# ones that its children (iptables, the firewall script) have too.
user=$(unit_values "$service_unit" User)
uid=$(as_root id -u "$user") || fail "the package made no user $user"
gid=$(as_root id -g "$user")
[ "$uid" -ne 0 ] || fail "$user is root"
pid=$(service_pid)
awk -v uid="$uid" '$1 == "Uid:" && ($2 != uid || $3 != uid) { exit 1 }' "/proc/$pid/status" ||
    fail "the service runs as $(grep '^Uid:' "/proc/$pid/status"), not $user ($uid)"
for set in CapEff CapPrm CapAmb; do
    grep -qx "$set:[[:space:]]*0000000000003000" "/proc/$pid/status" ||
        fail "the service's capabilities are not CAP_NET_ADMIN and CAP_NET_RAW alone:" \
            "$(grep '^Cap' "/proc/$pid/status")"
done
[ "$(stat -c %u "$token")" = "$uid" ] || fail "the first start as $user did not make the token"
# Root's command line makes the VPN API's lock before the service takes it:
# the service must still be able to (the update below).
as_root tavo-webapi call TAVO.Core.Security.VPNPassthrough get '{"adapter":"br-lan"}' \
    >>"$work/out" 2>&1 || fail "tavo-webapi call as root failed"
owner=$(as_root stat -c %u /run/tavo-webapi/TAVO.Core.Security.VPNPassthrough.lock) ||
    fail "tavo-webapi call made no lock"
[ "$owner" = "$uid" ] || fail "the lock root made is uid $owner's, not the service's"
owner_only "$token"
owner_only "$key"
grep -Eqx '[0-9a-f]{64}' "$token" || fail "the token is not 64 hex digits"
owner_only "$read_only"
grep -Eqx '[0-9a-f]{64}' "$read_only" || fail "the read-only token is not 64 hex digits"
! cmp -s "$token" "$read_only" || fail "the read-only token is the full one"
answer=$(over_https "$status_request" "$read_only") || fail "no answer to the read-only token"
[ "$answer" = "$status_answer" ] || fail "HTTPS answered $answer to the read-only token"
answer=$(over_https "$set_request" "$read_only") || fail "no answer to a read-only update"
case "$answer" in
'{"error_code":-23,'*) ;;
*) fail "an update with the read-only token answered $answer" ;;
esac
answer=$(over_https "$status_request") || fail "no answer over HTTPS with the first start's key"
[ "$answer" = "$status_answer" ] || fail "HTTPS answered $answer"
answer=$(over_https "$set_request") || fail "no answer to the update"
[ "$answer" = '{"error_code":0,"data":null}' ] || fail "the update answered $answer"
answer=$(over_unix "$set_request") || fail "no answer to the update over the Unix socket"
[ "$answer" = '{"error_code":0,"data":null}' ] ||
    fail "the update over the Unix socket answered $answer"
[ "$(as_root stat -c %u /etc/fw_security/br-lan.conf)" = "$uid" ] ||
    fail "the service did not replace br-lan.conf"
# iptables -w goes on without its lock when it cannot open the file: it
# opens it read-only, and may create it.
as_service flock /run/xtables.lock true 2>>"$work/out" ||
    fail "iptables cannot take its lock as $user in the sandbox"
# The service's user replaces files in the settings folder, and cannot
# change what root runs there at boot.
as_service sh -c ': >/etc/fw_security/probe.tmp && mv /etc/fw_security/probe.tmp \
    /etc/fw_security/probe && rm /etc/fw_security/probe' 2>>"$work/out" ||
    fail "$user cannot replace a file in /etc/fw_security"
while IFS='|' read -r what command; do
    ! as_service sh -c "$command" 2>/dev/null || fail "$user could $what"
done <<'EOF'
rename sysconf/ away|mv /etc/fw_security/sysconf /etc/fw_security/sysconf.old
alter the firewall script|: >>/etc/fw_security/sysconf/iptables_security.sh
put a file into sysconf/|: >/etc/fw_security/sysconf/new
EOF
# The kernel's table lists as they are when the tables load after the
# service started: the module cannot tell the NAT table is there (and says
# the device has no passthrough), until root's start of the firewall
# program gives the lists the service's group.
as_root chgrp root /proc/net/ip_tables_names /proc/net/ip6_tables_names
answer=$(over_unix "$status_request") || fail "no answer with the table list root's alone"
[ "$answer" = '{"error_code":0,"data":{"support_vpn_passthrough":false}}' ] ||
    fail "with the table list root's alone the status answered $answer"
as_root /etc/fw_security/sysconf/iptables_security.sh start >>"$work/out" 2>&1 ||
    fail "the firewall program's start as root failed"
answer=$(over_unix "$status_request") || fail "no answer after the firewall's start"
[ "$answer" = "$status_answer" ] || fail "after the firewall's start the status answered $answer"
curl -sS -m 30 --cacert "$cert" "https://localhost:$port/" >"$work/page" ||
    fail "the page did not answer over HTTPS"
grep -q '<title>VPN passthrough</title>' "$work/page" || fail "HTTPS served no page at /"
code=$(curl -s -o /dev/null -w '%{http_code}' -m 30 --cacert "$cert" \
    -H 'Content-Type: application/json' -d "$status_request" "https://localhost:$port/api") || :
[ "$code" = 401 ] || fail "HTTPS without the token answered $code"
stop_service
cp "$token" "$work/token.first"
cp "$read_only" "$work/read-only.first"
cp "$key" "$work/key.first"

# Second start: what the first one made is kept.
start_service
answer=$(over_https "$status_request") || fail "no answer over HTTPS at the second start"
[ "$answer" = "$status_answer" ] || fail "HTTPS answered $answer at the second start"
stop_service
! grep -q 'first-start: made' "$work/out" || fail "the second start made new files"
cmp -s "$token" "$work/token.first" || fail "the second start changed the token"
cmp -s "$read_only" "$work/read-only.first" || fail "the second start changed the read-only token"
cmp -s "$key" "$work/key.first" || fail "the second start changed the key"

# A lost certificate: a new key with a new one, the token kept. The Unix
# socket starts the service, the certificate the client needs is made then.
rm "$cert"
start_service
answer=$(over_unix "$status_request") || fail "no answer over the Unix socket"
answer=$(over_https "$status_request") || fail "no answer over HTTPS with a new certificate"
[ "$answer" = "$status_answer" ] || fail "HTTPS answered $answer with a new certificate"
stop_service
! cmp -s "$key" "$work/key.first" || fail "a new certificate kept the old key"
cmp -s "$token" "$work/token.first" || fail "a new certificate changed the token"

# Each capability of the bounding set is needed.
for cap in $(unit_values "$service_unit" CapabilityBoundingSet); do
    cap=$(printf '%s' "${cap#CAP_}" | tr '[:upper:]' '[:lower:]')
    start_service "$cap"
    answer=$(over_unix "$set_request") || fail "no answer without $cap"
    case "$answer" in
    '{"error_code":0,'*) fail "the update went through without $cap" ;;
    '{"error_code":'*) ;;
    *) fail "without $cap the update answered $answer" ;;
    esac
    stop_service
done
echo "ok: the units verify; socket-activated, the service serves both listeners in its sandbox"
