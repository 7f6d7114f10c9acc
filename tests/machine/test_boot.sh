#!/bin/sh
# The appliance as a real machine: the image booted under qemu-system, its
# service started by systemd's socket activation, settings kept over a
# reboot and put in force by the boot.
#
# Checked, in one boot and one reboot: after the boot nothing has started
# the service and there is no token or TLS key yet; the first connection
# (the page over the forwarded HTTPS port) starts it, and its first start
# makes the token and the key (owner-only), the certificate served being the
# one made, and it runs as the package's user, which cannot rename sysconf/
# away; the API answers with that token and refuses another. Settings set
# through the API are in force on the wire at once (the LAN host's probes to
# the WAN host: PPTP's TCP 1723 on, IKE's UDP 500 off), and after a clean
# reboot the files are the same and the rules in force, before any request,
# are those of the files, on the wire again; a second update then turns the
# pair over, also on the wire.
#
#   test_boot.sh SOURCE_DIR IMAGE_DIR QGA VPNPROBE WORK_PARENT
set -eu
. "$1/tests/support/checks.sh"
. "$1/tests/machine/machine.sh"
machine_arguments boot "$@"
trap 'machine_teardown' EXIT

machine_up --fresh
echo "boot: $boot_seconds s"

# Nothing asked the service yet: socket activation has not started it.
state=$(on_device /bin/systemctl is-active tavo-webapi.service) || :
[ "$state" = inactive ] || fail "the service runs before the first request: $state"
on_device /bin/systemctl is-active tavo-webapi.socket tavo-router.service >"$work/out" ||
    fail "the socket or the router's boot is not active"
for file in token tls/key.pem tls/cert.pem; do
    ! on_device /bin/test -e "/var/lib/tavo-webapi/$file" || fail "$file is there before the first start"
done

# The kernel's table lists as ip_tables makes them, root's alone: the
# service's start gives them its group (ExecStartPre=+), or its status
# below would say the device has no passthrough.
on_device /bin/chgrp root /proc/net/ip_tables_names /proc/net/ip6_tables_names ||
    fail "no table lists on the device"

# The first connection: the page, served by the service it started.
curl -sS -k --max-time 120 -o "$work/index.html" "https://127.0.0.1:$port/" >"$work/out" 2>&1 ||
    fail "the page is not served over the forwarded port"
grep -q '<title>VPN passthrough</title>' "$work/index.html" || fail "not the management page"
[ "$(on_device /bin/systemctl is-active tavo-webapi.service)" = active ] ||
    fail "the service did not start on the first connection"
for file in token tls/key.pem; do
    mode=$(on_device /usr/bin/stat -c %a "/var/lib/tavo-webapi/$file") || fail "no $file after the first start"
    [ "$mode" = 600 ] || fail "$file has mode $mode"
done
# It runs as its own user, the package's, which cannot rename away the
# folder of the script root runs at boot (the unit mounts it read-only).
pid=$(on_device /bin/systemctl show -p MainPID --value tavo-webapi.service)
owner=$(on_device /usr/bin/stat -c %U:%G "/proc/$pid") || fail "no service process $pid"
[ "$owner" = tavo-webapi:tavo-webapi ] || fail "the service runs as $owner"
! on_device /usr/bin/nsenter -t "$pid" -m -S "$(on_device /usr/bin/id -u tavo-webapi)" \
    -G "$(on_device /usr/bin/id -g tavo-webapi)" -- /bin/mv /etc/fw_security/sysconf \
    /etc/fw_security/sysconf.old >/dev/null 2>&1 || fail "the service's user renamed sysconf/"
# The certificate served is the one the first start made on the device.
on_device /bin/cat /var/lib/tavo-webapi/tls/cert.pem >"$work/made.pem"
openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 >"$work/served" || fail "no certificate served"
[ "$(cat "$work/served")" = "$(openssl x509 -in "$work/made.pem" -noout -fingerprint -sha256)" ] ||
    fail "the certificate served is not the one the first start made"

fetch_token
answer=$(api TAVO.Core.Security.VPNPassthrough.Status get)
[ "$answer" = '{"error_code":0,"data":{"support_vpn_passthrough":true}}' ] ||
    fail "status: $answer"
answer=$(curl -sS -k -H 'Authorization: Bearer 0000000000000000000000000000' \
    -H 'Content-Type: application/json' -d '{"api":"TAVO.Core.Security.VPNPassthrough.Status","method":"get"}' \
    "https://127.0.0.1:$port/api")
case "$answer" in '{"error_code":-10,'*) ;; *) fail "a wrong token was let in: $answer" ;; esac

# The LAN host dials the WAN host: br-lan's switches govern it.
probe_server wan tcp 1723
probe_server wan udp 500
wire() {
    probe lan tcp 203.0.113.2 1723
    got=$answer
    probe lan udp 203.0.113.2 500
    got="$got $answer"
    [ "$got" = "$1" ] || fail "$2: on the wire PPTP, IKE: $got, not $1"
}
answer=$(api TAVO.Core.Security.VPNPassthrough set "$(set_params br-lan yes no yes)")
[ "$answer" = '{"error_code":0,"data":null}' ] || fail "set: $answer"
wire "reply noreply" "after the update"

machine_reboot
echo "reboot: $boot_seconds s"
settings_file yes no yes >"$work/want"
on_device /bin/cat /etc/fw_security/br-lan.conf >"$work/got"
cmp -s "$work/want" "$work/got" || fail "br-lan's settings after the reboot: $(cat "$work/got")"
# The probe servers' namespaces are the machine's hosts, which outlive a
# reboot of the guest; the rules in force are the boot's alone.
[ "$(on_device /bin/systemctl is-active tavo-webapi.service)" = inactive ] ||
    fail "the service runs after the reboot before any request"
wire "reply noreply" "after the reboot"
answer=$(api TAVO.Core.Security.VPNPassthrough get '{"adapter":"br-lan"}')
[ "$answer" = '{"error_code":0,"data":{"ipsec_passthrough_enable":false,"l2tp_passthrough_enable":true,"pptp_passthrough_enable":true}}' ] ||
    fail "get after the reboot: $answer"
answer=$(api TAVO.Core.Security.VPNPassthrough set "$(set_params br-lan no yes yes)")
[ "$answer" = '{"error_code":0,"data":null}' ] || fail "set after the reboot: $answer"
wire "noreply reply" "after the second update"
echo "PASS"
