#!/bin/sh
# One real PPTP tunnel through the booted device: pppd and pptp-linux on a
# client on the LAN side, pptpd and pppd on a server on the WAN side, both in
# the peers machine (boot.sh up --peers: a Debian kernel with PPP), LCP and
# IPCP negotiated by the two pppd and MPPE on the link.
#
# Checked: the device itself runs no pptpd; with br-lan's PPTP switch off
# (set through the device's API) the client's call ends without a link and
# the switch counts the blocked connection; with it on the tunnel comes up
# through the device's NAT and its pptp helper, the server's pppd answers a
# ping across the link, and the device's conntrack table holds the call's
# control connection (the helper's) and its NATed GRE.
#
#   test_ppp.sh SOURCE_DIR IMAGE_DIR QGA VPNPROBE WORK_PARENT
set -eu
. "$1/tests/support/checks.sh"
. "$1/tests/machine/machine.sh"
machine_arguments ppp "$@"
trap 'machine_teardown' EXIT
peers_script=$(cat "$src/tests/machine/ppp_peers.sh")

# A command on the peers machine: the shared script's verb $1.
on_peers() {
    "$TAVO_QGA" "$machine/peers/qga.sock" exec /bin/sh -c "$peers_script" ppp_peers "$@"
}

# The peers machine's file $1 (in /run/peers), when it is there.
peers_file() {
    "$TAVO_QGA" "$machine/peers/qga.sock" exec /bin/cat "/run/peers/$1" 2>/dev/null
}

# br-lan's PPTP counters of IPv4, as "blocked admitted".
pptp_counters() {
    api TAVO.Core.Security.FirewallCounters get | python3 -c '
import json, sys
for i in json.load(sys.stdin)["data"]["interfaces"]:
    if i["id"] == "br-lan":
        print(i["pptp"]["ipv4"]["blocked"], i["pptp"]["ipv4"]["admitted"])'
}

switch_pptp() {
    answer=$(api TAVO.Core.Security.VPNPassthrough set "$(set_params br-lan "$1" yes yes)")
    [ "$answer" = '{"error_code":0,"data":null}' ] || fail "set PPTP $1: $answer"
}

# Dials, and waits until the link is up (the client's log says both
# addresses) or the client's pppd has ended (its status is there).
dial() {
    on_peers dial >"$work/out" 2>&1 || fail "the client did not start"
    eventually_long dial_settled || fail "the client's pppd neither brought the link up nor ended"
}

dial_settled() {
    peers_file client.log >"$work/client.log" || return 1
    link_up || peers_file client.status >"$work/client.status"
}

link_up() {
    grep -q '^local  IP address 198\.51\.100\.2$' "$work/client.log" &&
        grep -q '^remote IP address 198\.51\.100\.1$' "$work/client.log"
}

machine_up --fresh --peers
echo "boot: $boot_seconds s"
"$TAVO_QGA" "$machine/peers/qga.sock" ping 600 || fail_console "the peers machine did not boot"
on_peers setup >"$work/out" 2>&1 || fail "the peers could not be set up"
# The image has pptpd for the peers machine; the device itself runs none.
[ "$(on_device /bin/systemctl is-enabled pptpd.service)" = masked ] || fail "pptpd is not masked on the device"
on_device /usr/bin/ss -Hltn 'sport = :1723' >"$work/out" || fail "no listening sockets on the device"
[ ! -s "$work/out" ] || fail "the device listens on TCP 1723"
# The first connection starts the service, whose first start makes the token.
curl -sS -k --max-time 120 -o /dev/null "https://127.0.0.1:$port/" || fail "the service did not start"
fetch_token

switch_pptp no
[ "$(pptp_counters)" = "0 0" ] || fail "br-lan's PPTP counters before a call: $(pptp_counters)"
dial
cp "$work/client.log" "$work/out"
! link_up || fail "a link came up with PPTP off"
[ "$(cat "$work/client.status")" != 0 ] || fail "the client's pppd ended well with PPTP off"
counters=$(pptp_counters)
if ! { [ "${counters% *}" -gt 0 ] && [ "${counters#* }" = 0 ]; }; then
    fail "br-lan's PPTP counters after a blocked call: $counters"
fi
echo "PPTP off: the client's pppd ended with status $(cat "$work/client.status"), blocked, admitted: $counters"

switch_pptp yes
dial
cp "$work/client.log" "$work/out"
link_up || fail "the tunnel did not come up with PPTP on"
grep -q '^MPPE 128-bit stateless compression enabled$' "$work/client.log" ||
    fail "no MPPE on the link: $(cat "$work/client.log")"
"$TAVO_QGA" "$machine/peers/qga.sock" exec /usr/bin/ip netns exec lan \
    /usr/bin/ping -c 1 -w 60 198.51.100.1 >"$work/out" 2>&1 ||
    fail "no answer to a ping across the link"
counters=$(pptp_counters)
if ! { [ "${counters% *}" = 0 ] && [ "${counters#* }" -gt 0 ]; }; then
    fail "br-lan's PPTP counters after the call: $counters"
fi
# The call crossed the device: its GRE is tracked there, NATed by the helper.
on_device /usr/sbin/conntrack -L -p gre >"$work/out" 2>&1 || fail "no conntrack table on the device"
grep -q 'src=192\.0\.2\.11 dst=203\.0\.113\.3 .*src=203\.0\.113\.3 dst=203\.0\.113\.1 ' "$work/out" ||
    fail "no NATed GRE of the call on the device"
on_device /usr/sbin/conntrack -L -p tcp --dport 1723 >"$work/out" 2>&1 || fail "no conntrack table on the device"
grep -q ' ESTABLISHED src=192\.0\.2\.11 dst=203\.0\.113\.3 .* helper=pptp ' "$work/out" ||
    fail "the call's control connection is not the pptp helper's on the device"
echo "PPTP on: link up, ping answered, blocked, admitted: $counters"
echo "PASS"
