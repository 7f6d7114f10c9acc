#!/bin/sh
# Power cuts of the booted machine during a loop of updates: qemu is killed
# (SIGKILL; what the guest did not flush is lost with qemu's write-back
# cache) at a random moment while updates through the API run one after
# another, alternating br-lan and wan with random switches, and the machine
# boots again. After every boot:
#   - each settings file is, byte for byte, the one of the last update the
#     API answered as done for that interface, or of one it sent after that
#     and got no answer to (the one the cut caught), or the factory file;
#   - no leftover of a cut-off update is there but the core library's new
#     file of a write that was cut off (<name>.tlibc-new-XXXXXX), which is
#     never applied, and which the next update of that interface removes;
#   - the rules in force are those of the files: what the boot put in force
#     is what the firewall program builds from the files now;
#   - the API reads the files' switches, and the next update of each
#     interface succeeds, after which only the two files are there.
#
#   test_power_cut.sh SOURCE_DIR IMAGE_DIR QGA VPNPROBE WORK_PARENT CUTS
#
# Prints the boot time and the cycle time of each cut.
set -eu
. "$1/tests/support/checks.sh"
. "$1/tests/machine/machine.sh"
machine_arguments cut "$@"
cuts=$6
loop_pid=""
# The loop of updates runs in a session of its own: stopping it ends the
# request it was making, too.
stop_loop() {
    [ -z "$loop_pid" ] || kill -- -"$loop_pid" 2>/dev/null || :
    [ -z "$loop_pid" ] || wait "$loop_pid" 2>/dev/null || :
    loop_pid=""
}
trap 'stop_loop; machine_teardown' EXIT

# The files adapter $1's settings file may be after the cut: the last done
# update's (the factory file before any), and those sent after it.
check_settings() {
    adapter=$1
    awk -v a="$adapter" '
        $1 == "sent" && $3 == a { content[$2] = $4 " " $5 " " $6; list = list content[$2] "\n" }
        $1 == "done" && ($2 in content) { base = content[$2]; list = "" }
        END { printf "%s\n%s", base, list }' "$work/updates" >"$work/candidates"
    on_device /bin/cat "/etc/fw_security/$adapter.conf" >"$work/got" || fail "no $adapter.conf"
    while read -r p i l; do
        settings_file "$p" "$i" "$l" | cmp -s - "$work/got" && return 0
    done <"$work/candidates"
    {
        echo "$adapter.conf after cut $cut:"
        cat "$work/got"
        echo "--- it may be one of (pptp ipsec l2tp):"
        cat "$work/candidates"
    } >"$work/out"
    fail "$adapter's settings file is none of the files it may be"
}

# The settings folder holds the two files and the script's folder, and with
# $1 the core library's new files of a cut-off write too.
check_listing() {
    listing=$(on_device /bin/ls -A /etc/fw_security)
    [ -z "${1:-}" ] || listing=$(printf '%s\n' "$listing" | grep -v '^[a-z-]*\.conf\.tmp\.tlibc-new-......$')
    [ "$listing" = "$(printf 'br-lan.conf\nsysconf\nwan.conf')" ] ||
        fail "after cut $cut, /etc/fw_security holds: $listing"
}

check_boot() {
    check_settings br-lan
    check_settings wan
    check_listing cut-off
    on_device /etc/fw_security/sysconf/iptables_security.sh status >"$work/booted" ||
        fail "no status after cut $cut"
    on_device /etc/fw_security/sysconf/iptables_security.sh restart >/dev/null ||
        fail "the firewall program cannot apply the files after cut $cut"
    on_device /etc/fw_security/sysconf/iptables_security.sh status >"$work/files"
    cmp -s "$work/booted" "$work/files" || {
        diff "$work/booted" "$work/files" >"$work/out" || :
        fail "after cut $cut the rules in force were not those of the files"
    }
    [ -s "$work/booted" ] || fail "the firewall program shows no rules in force"
}

# The factory files are where the loop starts from.
printf 'sent f1 br-lan yes yes yes\ndone f1\nsent f2 wan yes yes yes\ndone f2\n' >"$work/updates"
machine_up --fresh
echo "boot: $boot_seconds s"
curl -sS -k --max-time 120 -o /dev/null "https://127.0.0.1:$port/" || fail "the service did not start"
fetch_token

cut=0
while [ "$cut" -lt "$cuts" ]; do
    cut=$((cut + 1))
    cycle_start=$(date +%s)
    setsid sh "$src/tests/machine/update_loop.sh" "$src" "$work" "$port" "c$cut" &
    loop_pid=$!
    # The cut comes at a random moment within the first ten seconds of
    # updates (an update under TCG takes about a second).
    delay=$(($(random) % 10000))
    sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
    machine_cut
    stop_loop
    machine_up
    check_boot
    answer=$(api TAVO.Core.Security.VPNPassthrough get '{"adapter":"wan"}')
    case "$answer" in '{"error_code":0,'*) ;; *) fail "get after cut $cut: $answer" ;; esac
    for adapter in br-lan wan; do
        p=$(yes_or_no) i=$(yes_or_no) l=$(yes_or_no)
        echo "sent a$cut.$adapter $adapter $p $i $l" >>"$work/updates"
        answer=$(api TAVO.Core.Security.VPNPassthrough set "$(set_params "$adapter" "$p" "$i" "$l")")
        [ "$answer" = '{"error_code":0,"data":null}' ] || fail "the update after cut $cut: $answer"
        echo "done a$cut.$adapter" >>"$work/updates"
        check_settings "$adapter"
    done
    check_listing
    echo "cut $cut at $delay ms: $(grep -c '^done' "$work/updates") updates done in all," \
        "boot $boot_seconds s, cycle $(($(date +%s) - cycle_start)) s"
done
echo "PASS: $cuts cuts"
