#!/bin/sh
# The first start of tavo-webapi.service (its ExecStartPre): makes what the
# service needs to serve TCP when it is not there yet, the bearer token and a
# self-signed TLS certificate with its key, and leaves what is there alone.
#
#   first-start TOKEN_FILE CERT_FILE KEY_FILE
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

[ $# -eq 3 ] || die "usage: first-start TOKEN_FILE CERT_FILE KEY_FILE"
token=$1
cert=$2
key=$3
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

make_token() {
    temporary "$token"
    od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$tmp" || die "cannot write $tmp"
    mv -f "$tmp" "$token" || die "cannot rename $tmp to $token"
    printf 'tavo-webapi first-start: made the bearer token %s\n' "$token" >&2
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

[ -s "$token" ] || make_token
if [ ! -s "$key" ] || [ ! -s "$cert" ]; then
    make_tls
fi
