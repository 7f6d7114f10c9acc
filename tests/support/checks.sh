# shellcheck shell=sh
# What the shell tests share, sourced: fail and eventually. A test sets
# $work, its scratch folder, first; the output it keeps in $work/out is
# shown with a failure.

# Ends the test with a message, and the output in $work/out if there is any.
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    # shellcheck disable=SC2154 # the test's own
    [ ! -f "$work/out" ] || sed 's/^/  | /' "$work/out" >&2
    exit 1
}

# Polls for a condition (a command) for up to 30 s.
eventually() {
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || return 1
        sleep 0.1
    done
}
