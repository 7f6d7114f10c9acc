# shellcheck shell=sh
# shellcheck disable=SC2154,SC2034 # the sourcing test sets and reads these
# What the machine tests share, sourced after checks.sh: one booted machine
# of the test's own (its namespaces, its disk in $work), the guest agent, the
# API over the forwarded port, and the probes on the machine's hosts.
#
# The test calls machine_arguments first. Every machine it boots is powered
# off hard by the teardown (machine_teardown, on EXIT).

# The machine tests' common arguments: $1 names the test's work folder, the
# rest are SOURCE_DIR IMAGE_DIR QGA VPNPROBE WORK_PARENT. Sets src, image,
# vpnprobe, work, boot and machine, and exports TAVO_QGA.
machine_arguments() {
    name=$1
    src=$2
    image=$3
    TAVO_QGA=$4
    export TAVO_QGA
    vpnprobe=$5
    mkdir -p "$6"
    work=$(mktemp -d "$6/$name.XXXXXX")
    boot=$src/device/image/boot.sh
    machine=$work/m
}

# Boots the machine (the options of boot.sh up: --fresh, --peers) and waits
# until systemd is done;
# sets port and boot_seconds. Skips the test when qemu-system is missing.
machine_up() {
    command -v qemu-system-aarch64 >/dev/null 2>&1 || {
        echo "SKIP: qemu-system-aarch64 is missing (./tavo setup installs qemu-system-arm)"
        exit 77
    }
    : >"$work/boot.out"
    started=$(date +%s)
    sh "$boot" up "$image" "$machine" --quiet "$@" >>"$work/boot.out" 2>&1 &
    up_pid=$!
    eventually_long grep -q '^tavo-boot: ready$' "$work/boot.out" ||
        fail_console "the machine did not boot"
    boot_seconds=$(($(date +%s) - started))
    port=$(cat "$machine/port") || fail_console "no forwarded port"
}

# Like eventually, for up to $wait_long seconds (a boot under TCG).
wait_long=600
eventually_long() {
    deadline=$(($(date +%s) + wait_long))
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        kill -0 "$up_pid" 2>/dev/null || "$@" || return 1
        sleep 0.2
    done
}

fail_console() {
    {
        cat "$work/boot.out"
        echo "--- console, last lines"
        tail -n 40 "$machine/console.log" 2>/dev/null
    } >"$work/out"
    fail "$@"
}

# Ends the machine as a power cut does: qemu killed, nothing flushed.
machine_cut() {
    pid=$(cat "$machine/qemu.pid" 2>/dev/null) || return 0
    kill -KILL "$pid" 2>/dev/null || :
    wait "$up_pid" 2>/dev/null || :
}

machine_teardown() {
    for server in $probe_servers; do kill "$server" 2>/dev/null || :; done
    machine_cut
}

# A command on the device, through the guest agent.
on_device() {
    "$TAVO_QGA" "$machine/qga.sock" exec "$@"
}

# The boot's id, new with each boot of the device.
boot_id() {
    on_device /bin/cat /proc/sys/kernel/random/boot_id
}

# A clean reboot; waits until the new boot has finished.
machine_reboot() {
    before=$(boot_id) || fail "no boot id"
    "$TAVO_QGA" "$machine/qga.sock" reboot || fail "the agent refused the reboot"
    started=$(date +%s)
    eventually_long rebooted "$before" || fail_console "the machine did not come back"
    on_device /bin/systemctl is-system-running --wait >/dev/null 2>&1 || :
    boot_seconds=$(($(date +%s) - started))
}

rebooted() {
    now=$("$TAVO_QGA" "$machine/qga.sock" exec /bin/cat /proc/sys/kernel/random/boot_id \
        2>/dev/null) && [ -n "$now" ] && [ "$now" != "$1" ]
}

# The bearer token the device's first start made, kept in a file of the
# test's (curl reads the header from it: the token is in no command line).
fetch_token() {
    token=$(on_device /bin/cat /var/lib/tavo-webapi/token) || fail "no token on the device"
    (umask 077 && printf 'Authorization: Bearer %s\n' "$token" >"$work/auth")
}

# One request to the API over the forwarded HTTPS port: $1 the API, $2 the
# method, $3 the params. Prints the answer line.
api() {
    curl -sS -k --max-time 60 -H @"$work/auth" -H 'Content-Type: application/json' \
        -d "{\"api\":\"$1\",\"method\":\"$2\",\"params\":${3:-{\}}}" \
        "https://127.0.0.1:$port/api"
}

# The set request's params for adapter $1 and switches $2 $3 $4 (yes/no for
# pptp, ipsec, l2tp).
set_params() {
    printf '{"adapter":"%s","pptp_passthrough_enable":%s,"ipsec_passthrough_enable":%s,"l2tp_passthrough_enable":%s}' \
        "$1" "$(bool "$2")" "$(bool "$3")" "$(bool "$4")"
}

bool() {
    if [ "$1" = yes ]; then echo true; else echo false; fi
}

# The settings file the device keeps for switches $1 $2 $3.
settings_file() {
    printf '[SETTINGS]\npptp_passthrough_enable=%s\nipsec_passthrough_enable=%s\nl2tp_passthrough_enable=%s\n' \
        "$1" "$2" "$3"
}

random() {
    od -An -tu4 -N4 /dev/urandom | tr -d ' '
}

yes_or_no() {
    if [ $(($(random) % 2)) = 0 ]; then echo yes; else echo no; fi
}

# A probe server on host $1 ($2 PROTO, $3 PORT), its input held open by the
# test; waits for it to be ready.
probe_server() {
    out=$work/server.$1.$2.$3
    mkfifo "$out.in"
    sh "$boot" exec "$machine" "$1" -- "$vpnprobe" serve "$2" "$3" <"$out.in" >"$out" 2>&1 &
    probe_servers="$probe_servers $!"
    # Held open, so that the server reads no end of input while the test runs.
    sleep 3600 >"$out.in" &
    probe_servers="$probe_servers $!"
    eventually grep -qs '^ready' "$out" || fail "the probe server on $1 did not start"
}
probe_servers=""

# One probe from host $1 ($2 PROTO to $3 ADDRESS $4 PORT); sets answer to
# reply or noreply.
probe_count=0
probe() {
    probe_count=$((probe_count + 1))
    out=$work/probe.$probe_count
    mkfifo "$out.in"
    sh "$boot" exec "$machine" "$1" -- "$vpnprobe" client "$2" "$3" "$4" --wait 3000 \
        <"$out.in" >"$out" 2>&1 &
    client=$!
    exec 4>"$out.in"
    echo "send t$probe_count" >&4
    eventually grep -qE "^(no)?reply t$probe_count\$" "$out" || {
        exec 4>&-
        fail "the probe client on $1 did not answer"
    }
    exec 4>&-
    wait "$client" || :
    answer=$(sed -n "s/^\(no\)\{0,1\}reply t$probe_count\$/\1reply/p" "$out")
}
