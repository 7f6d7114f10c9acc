#!/bin/sh
# ./tavo run: the appliance starts, serves on its socket and on TCP with the
# token (plain and HTTPS, with a certificate made on the first start and
# kept), prints the page's address, has the factory settings in force from
# its boot, forwards its port to the LAN host's server (or, as a bridge,
# bridges the WAN host to it), and leaves no process, namespace, mount or
# socket behind when it is stopped by SIGTERM or by Ctrl-C (SIGINT to its
# process group). With --from-package, the service and the module that
# answer are those unpacked from the packages.
#
#   test_tavo_run.sh SOURCE_DIR BUILD_DIR [--from-package FILE]
set -eu

top=$1
build=$2
shift 2

# The TCP listener is bound outside the appliance: in a network namespace of
# this test's own, so that no other program on the machine holds its port.
if [ "${TAVO_RUN_TEST_OWN_NET:-}" != 1 ]; then
    userns=""
    [ "$(id -u)" -eq 0 ] || userns="--user --map-root-user"
    # shellcheck disable=SC2086 # one word per option
    TAVO_RUN_TEST_OWN_NET=1 exec unshare $userns --net -- sh "$0" "$top" "$build" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-run-test.XXXXXX")
launcher=""

# A failed check must not leave an appliance running.
cleanup() {
    service=$(cat "$work/run/pid" 2>/dev/null) || service=""
    [ -z "$service" ] || kill -KILL "$service" 2>/dev/null || :
    [ -z "$launcher" ] || kill -KILL "$launcher" 2>/dev/null || :
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source-path=SCRIPTDIR source=../support/checks.sh
. "$top/tests/support/checks.sh"

export TAVO_BUILD_DIR="$build" TAVO_RUN_DIR="$work/run" TAVO_STATE_DIR="$work/state"
export TAVO_LISTEN=127.0.0.1:8080 TAVO_LISTEN_TLS=127.0.0.1:8443
tls=$work/run/tls
status_request='{"api":"TAVO.Core.Security.VPNPassthrough.Status","method":"get"}'
status_answer='{"error_code":0,"data":{"support_vpn_passthrough":true}}'

# No process left whose namespace of that kind is the one given.
none_in_namespace() {
    for ns in /proc/[0-9]*/ns/"$1"; do
        if [ "$(readlink "$ns" 2>/dev/null)" = "$2" ]; then
            left=${ns%/ns/*}
            left="${left#/proc/} $(tr '\0' ' ' <"${ns%/ns/*}/cmdline" 2>/dev/null)"
            return 1
        fi
    done
    return 0
}

# The HTTPS listener presents the certificate ./tavo run made, for both of
# its names; the printed page address serves the page, and the token in its
# fragment is the one the API takes.
check_https() {
    [ "$(stat -c %a "$tls/key.pem")" = 600 ] || fail "$1: the key is not mode 0600"
    for host in 127.0.0.1 localhost; do
        answer=$(curl -sS --cacert "$tls/cert.pem" --resolve "localhost:8443:127.0.0.1" \
            -H "Authorization: Bearer $(cat "$work/run/token")" \
            -H 'Content-Type: application/json' -d "$status_request" "https://$host:8443/api")
        [ "$answer" = "$status_answer" ] || fail "$1: HTTPS as $host answered $answer"
    done
    address=$(sed -n 's/^ *page *\(https:[^ ]*\)$/\1/p' "$work/out")
    [ "${address%%#*}" = "https://$TAVO_LISTEN_TLS/" ] ||
        fail "$1: the page's address is '$address'"
    [ "${address#*#token=}" = "$(cat "$work/run/token")" ] ||
        fail "$1: the address does not carry the token"
    curl -sS --cacert "$tls/cert.pem" "${address%%#*}" >"$work/page" ||
        fail "$1: the page's address did not answer"
    grep -q '<title>VPN passthrough</title>' "$work/page" || fail "$1: the address served no page"
    # The plain listener stays plain.
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://$TAVO_LISTEN/")
    [ "$code" = 200 ] || fail "$1: plain HTTP answered the page with $code"
}

# The rules the boot put in force, in both families, hold the factory
# settings: every switch on, for wan too.
check_boot_rules() {
    rules=$("$top/tavo" exec device -- /etc/fw_security/sysconf/iptables_security.sh status)
    for family in "" "-6 "; do
        for iface in $1; do
            for chain in PPTP IPSEC L2TP; do
                case "$rules" in
                *"$family-t filter -A VPN_PASSTHROUGH_$chain -i $iface -j CONNMARK"*) ;;
                *) fail "$how: no ${family}rule of the boot marks $chain on $iface: $rules" ;;
                esac
            done
        done
    done
}

# ROLE SIGNAL [RUN_OPTION...]: one run of the appliance in ROLE, stopped by
# SIGTERM or SIGINT.
one_run() {
    role=$1
    signal=$2
    how="$role, $signal"
    shift 2
    option=""
    [ "$role" = router ] || option=--$role
    # shellcheck disable=SC2086 # no word, or one
    setsid "$top/tavo" run $option "$@" >"$work/out" 2>&1 &
    launcher=$!
    eventually test -s "$work/run/pid" || fail "$how: no service came up"
    pid=$(cat "$work/run/pid")
    net=$(readlink "/proc/$pid/ns/net")
    mnt=$(readlink "/proc/$pid/ns/mnt")
    pidns=$(readlink "/proc/$pid/ns/pid")
    # Held open until the checks below are done: a namespace that has ended
    # frees its number for the next one made anywhere on the machine (other
    # tests make theirs meanwhile), and a process there would look like one
    # left behind here.
    exec 7<"/proc/$pid/ns/net" 8<"/proc/$pid/ns/mnt" 9<"/proc/$pid/ns/pid"
    grep -q 'Ctrl-C stops it' "$work/out" || fail "$how: where it listens was not printed"
    if [ "${1:-}" = --from-package ]; then
        unpacked=$work/run/package-root
        # Mapped, not /proc/PID/exe: under qemu-user that is the emulator.
        grep -q " $unpacked/usr/bin/tavo-webapi\$" "/proc/$pid/maps" ||
            fail "$how: the service is not the package's tavo-webapi"
        module=$unpacked/usr/lib/webapi/TAVO.Core.Security.VPNPassthrough.so
        grep -q " $module\$" "/proc/$pid/maps" ||
            fail "$how: the service has not loaded the package's module"
    fi

    answer=$(curl -sS -H "Authorization: Bearer $(cat "$work/run/token")" \
        -H 'Content-Type: application/json' -d "$status_request" "http://$TAVO_LISTEN/api")
    [ "$answer" = "$status_answer" ] || fail "$how: TCP answered $answer"
    code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
        -d "$status_request" "http://$TAVO_LISTEN/api")
    [ "$code" = 401 ] || fail "$how: TCP without the token answered $code"
    check_https "$how"
    answer=$("$top/tavo" call TAVO.Core.Security.VPNPassthrough.Status get)
    [ "$answer" = "$status_answer" ] || fail "$how: ./tavo call answered $answer"
    if [ "$role" = router ]; then
        check_boot_rules "br-lan wan"
        # The WAN host reaches the LAN host's server through the port forward.
        answer=$("$top/tavo" exec wan -- curl -sS -m 10 http://203.0.113.1:8080/)
        [ "$answer" = "hello from the LAN host; you are 203.0.113.2" ] ||
            fail "$how: the port forward answered $answer"
    else
        check_boot_rules br-lan
        # The WAN host reaches the LAN host's server across the bridge.
        answer=$("$top/tavo" exec wan -- curl -sS -m 10 http://192.0.2.10/)
        [ "$answer" = "hello from the LAN host; you are 192.0.2.20" ] ||
            fail "$how: the LAN host's server answered $answer"
    fi

    case "$signal" in
    SIGTERM) kill -TERM "$launcher" ;;
    SIGINT) env kill -s INT -- "-$launcher" ;; # the whole group, as a terminal does
    esac
    eventually sh -c "! kill -0 $launcher 2>/dev/null" || fail "$how: ./tavo run did not end"
    wait "$launcher" 2>/dev/null || :
    launcher=""

    ! kill -0 "$pid" 2>/dev/null || fail "$how: the service is still running"
    # The last of them may still be on its way out.
    eventually none_in_namespace net "$net" ||
        fail "$how: a process is left in the appliance's network namespace: $left"
    eventually none_in_namespace mnt "$mnt" ||
        fail "$how: a process is left in the appliance's mount namespace: $left"
    eventually none_in_namespace pid "$pidns" ||
        fail "$how: a process of the appliance is left: $left"
    ! grep -q "$work" /proc/self/mountinfo || fail "$how: a mount of the appliance is left"
    [ ! -e "$work/run/api.sock" ] || fail "$how: the socket file is left"
    [ ! -e "$work/run/pid" ] || fail "$how: the pid file is left"
    grep -q 'the appliance stopped' "$work/out" || fail "$how: no word of the stop"
    exec 7<&- 8<&- 9<&-
}

# A package of another architecture: ./tavo run finds the emulator's
# libraries itself, as it does for a user's shell.
[ "${1:-}" != --from-package ] || unset QEMU_LD_PREFIX
one_run router SIGTERM "$@"
first_certificate=$(cat "$tls/cert.pem")
one_run router SIGINT "$@"
[ "$(cat "$tls/cert.pem")" = "$first_certificate" ] ||
    fail "the second start made a new certificate"
one_run bridge SIGTERM "$@"
echo "ok: ./tavo run $* and --bridge serve and tear down on SIGTERM and SIGINT, with one certificate"
