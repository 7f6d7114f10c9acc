#!/bin/sh
# The first start of tavo-webapi.service (its ExecStartPre): makes what the
# service needs to serve TCP when it is not there yet, the bearer token (and
# the read-only role's, when its file is named) and a self-signed TLS
# certificate with its key, and leaves what is there alone.
#
#   first-start TOKEN_FILE CERT_FILE KEY_FILE [READ_ONLY_TOKEN_FILE]
#
# Every file is written under a temporary name beside its place and renamed
# into it, so that a start cut short never leaves half a file. The
# certificate goes last and the old one first: a certificate that is there
# belongs to the key that is there, and when either is missing both are made
# anew. The folders are the service's state folders, made by systemd.
set -eu

die() {
    printf 'tavo-webapi first-start: %s\n' "$*" >&2
    exit 1
}

[ $# -eq 3 ] || [ $# -eq 4 ] ||
    die "usage: first-start TOKEN_FILE CERT_FILE KEY_FILE [READ_ONLY_TOKEN_FILE]"
token=$1
cert=$2
key=$3
read_only=${4:-}
umask 077

made=""
cleanup() {
    # shellcheck disable=SC2086 # one word per temporary file
    [ -z "$made" ] || rm -f $made
}
trap cleanup EXIT

# A new temporary file beside $1, removed on failure.
temporary() {
    tmp=$(mktemp "$1.new-XXXXXX") || die "cannot create a file beside $1"
    made="$made $tmp"
}

# A new token of 64 hex digits in file $1; $2 says whose it is.
make_token() {
    temporary "$1"
    od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$tmp" || die "cannot write $tmp"
    mv -f "$tmp" "$1" || die "cannot rename $tmp to $1"
    printf 'tavo-webapi first-start: made the %s %s\n' "$2" "$1" >&2
}

make_tls() {
    name=$(uname -n)
    temporary "$key"
    new_key=$tmp
    temporary "$cert"
    new_cert=$tmp
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
        -subj "/CN=$name" -addext "subjectAltName=DNS:$name,DNS:localhost,IP:127.0.0.1,IP:::1" \
        -keyout "$new_key" -out "$new_cert" 2>/dev/null || die "openssl cannot make a key for $name"
    rm -f "$cert"
    mv -f "$new_key" "$key" || die "cannot rename $new_key to $key"
    mv -f "$new_cert" "$cert" || die "cannot rename $new_cert to $cert"
    printf 'tavo-webapi first-start: made a self-signed certificate for %s, %s\n' "$name" "$cert" \
        >&2
}

[ -s "$token" ] || make_token "$token" "bearer token"
[ -z "$read_only" ] || [ -s "$read_only" ] || make_token "$read_only" "read-only token"
if [ ! -s "$key" ] || [ ! -s "$cert" ]; then
    make_tls
fi
