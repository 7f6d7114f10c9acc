#!/bin/sh
# The packages installed, removed and purged by dpkg in a fresh Debian 12
# root of their architecture (mmdebstrap: the essential packages, systemd
# and what the packages depend on, from Debian), whose systemd is not
# running, as in an image being built:
#
# - dpkg -i succeeds, twice (the second time as an upgrade); the linker
#   cache holds libtavocore.so.6 (the ldconfig trigger ran), the service's
#   user is made, the tmpfiles entries are made for its group
#   (/run/xtables.lock, /run/fw_security), the settings folder is its
#   group's (dpkg-statoverride) and sysconf/ in it root's alone, the socket
#   unit is enabled as deb-systemd-helper enables it and nothing was started;
# - dpkg -r succeeds and leaves none of the packages' files but the
#   conffiles, and the service's state and user and the folder's override
#   (kept until purge);
# - dpkg -P succeeds and leaves nothing the install made but the user, as
#   Debian keeps system users: the root holds what the fresh one held, but
#   for dpkg's own records, the runtime folders and the account files'
#   backups.
#
#   test_install.sh ARCH PACKAGE...
#
# The fresh root is made once per architecture and package list and kept as
# a tarball in ${XDG_CACHE_HOME:-$HOME/.cache}/tavo/roots/; a run without a
# cached root needs Debian's mirror. Needs root (chroot, mknod by tar).
set -eu

arch=$1
shift
# The root's programs are its own, under the emulator too: never a
# sysroot's libraries.
unset QEMU_LD_PREFIX
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: dpkg into a chroot needs root"
    exit 77
fi
if [ "${TAVO_INSTALL_TEST_INSIDE:-}" != 1 ]; then
    # Mounts of its own (the root's /proc), gone with the test.
    TAVO_INSTALL_TEST_INSIDE=1 exec unshare --mount --pid --fork -- sh "$0" "$arch" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-install-test.XXXXXX")
root=$work/root
cleanup() {
    umount "$root/proc" 2>/dev/null || :
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# The first alternative of every dependency of the packages that is not one
# of them, sorted.
dependencies() {
    for deb in "$@"; do
        dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g'
    done | sed '/^$/d' | sort -u | while read -r name; do
        for deb in "$@"; do
            [ "$(dpkg-deb -f "$deb" Package)" != "$name" ] || continue 2
        done
        printf '%s\n' "$name"
    done
}

include="systemd $(dependencies "$@" | tr '\n' ' ')"
key=$(printf 'bookworm %s essential %s %s' "$arch" "$include" "$(mmdebstrap --version)" |
    sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavo/roots
base=$cache/bookworm-$arch-$key.tar
if [ ! -f "$base" ]; then
    mkdir -p "$cache"
    new=$(mktemp --suffix=.tar "$base.new-XXXXXX")
    # shellcheck disable=SC2086 # one word per package
    mmdebstrap --quiet --mode=root --format=tar --variant=essential --architectures="$arch" \
        --include="$(echo $include | tr ' ' ',')" bookworm "$new" >"$work/mmdebstrap.log" 2>&1 || {
        rm -f "$new"
        cat "$work/mmdebstrap.log" >&2
        echo "FAIL: mmdebstrap cannot make a Debian 12 root for $arch" >&2
        exit 1
    }
    mv "$new" "$base"
fi
mkdir "$root"
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"

# Every path of the root, but dpkg's records and the runtime folders.
snapshot() {
    (cd "$root" && find . -path ./proc -prune -o -path ./run -prune -o -path ./tmp -prune \
        -o -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o -path ./var/cache -prune \
        -o -path ./dev -prune -o -print) | sort
}
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
snapshot >"$work/fresh"

mkdir "$root/tmp/debs"
names=""
debs=""
for deb in "$@"; do
    cp "$deb" "$root/tmp/debs/"
    debs="$debs /tmp/debs/${deb##*/}"
    names="$names $(dpkg-deb -f "$deb" Package)"
    dpkg-deb -c "$deb" | awk '{ path = $6; sub(/^\./, "", path); sub(/\/$/, "", path);
        if ($1 !~ /^d/) print path }' >>"$work/files"
done
for deb in "$@"; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || :
done | sort >"$work/conffiles"

# Install, and again as an upgrade.
for pass in install upgrade; do
    # shellcheck disable=SC2086 # one word per package
    in_root dpkg -i $debs >"$work/dpkg.$pass" 2>&1 ||
        fail "dpkg -i ($pass) failed: $(cat "$work/dpkg.$pass")"
done
! grep -q -i -e warning -e error "$work/dpkg.install" ||
    fail "dpkg -i printed: $(cat "$work/dpkg.install")"
in_root ldconfig -p | grep -q 'libtavocore\.so\.6 ' ||
    fail "the linker cache has no libtavocore.so.6 after the install"
# The service's user, and what its group may open: the tmpfiles entries'
# paths and the settings folder (dpkg-statoverride), each with its owner,
# group, mode and kind.
user=tavo-webapi
in_root getent passwd "$user" >/dev/null || fail "the install made no user $user"
while read -r path made; do
    found=$(in_root stat -c '%U:%G %a %F' "$path" 2>&1) || :
    [ "$found" = "$made" ] || fail "the install made no $path ($made): $found"
done <<'EOF'
/run/xtables.lock root:tavo-webapi 640 regular empty file
/run/fw_security root:tavo-webapi 775 directory
/etc/fw_security root:tavo-webapi 775 directory
/etc/fw_security/sysconf root:root 755 directory
EOF
overridden() {
    in_root dpkg-statoverride --list /etc/fw_security >/dev/null
}
overridden || fail "dpkg-statoverride has no record of /etc/fw_security"
wants=$root/etc/systemd/system/sockets.target.wants/tavo-webapi.socket
[ "$(readlink "$wants")" = /lib/systemd/system/tavo-webapi.socket ] ||
    [ "$(readlink "$wants")" = /usr/lib/systemd/system/tavo-webapi.socket ] ||
    fail "the socket unit is not enabled: $(ls -l "$wants" 2>&1)"
[ -f "$root/var/lib/systemd/deb-systemd-helper-enabled/tavo-webapi.socket.dsh-also" ] ||
    fail "deb-systemd-helper has no record of enabling the socket unit"
[ ! -e "$root/var/lib/tavo-webapi" ] || fail "the install started the service"

# What the service's first start makes, kept by a removal.
mkdir -p "$root/var/lib/tavo-webapi/tls"
echo token >"$root/var/lib/tavo-webapi/token"

# shellcheck disable=SC2086 # one word per package
in_root dpkg -r $names >"$work/dpkg.remove" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg.remove")"
left=$(while read -r path; do
    [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || printf '%s\n' "$path"
done <"$work/files" | sort | comm -23 - "$work/conffiles")
[ -z "$left" ] || fail "dpkg -r left the packages' files: $left"
missing=$(while read -r path; do
    [ -e "$root$path" ] || printf '%s\n' "$path"
done <"$work/conffiles")
[ -z "$missing" ] || fail "dpkg -r removed conffiles: $missing"
[ -f "$root/var/lib/tavo-webapi/token" ] || fail "dpkg -r removed the service's state"
overridden || fail "dpkg -r removed the settings folder's override"
in_root getent passwd "$user" >/dev/null || fail "dpkg -r removed the user $user"

# shellcheck disable=SC2086 # one word per package
in_root dpkg -P $names >"$work/dpkg.purge" 2>&1 || fail "dpkg -P failed: $(cat "$work/dpkg.purge")"
! overridden || fail "dpkg -P left the override of /etc/fw_security"
# The user stays, as Debian keeps system users (files elsewhere may be
# theirs): the account files changed, with the backups of their old state.
in_root getent passwd "$user" >/dev/null || fail "dpkg -P removed the user $user"
snapshot >"$work/purged"
changed=$(diff "$work/fresh" "$work/purged" | sed -n 's/^[<>] //p' |
    grep -vx -e './etc/passwd-' -e './etc/group-' -e './etc/shadow-' -e './etc/gshadow-') || :
[ -z "$changed" ] || fail "the purged root differs from the fresh one: $changed"

[ "$failures" -eq 0 ] || exit 1
echo "ok: dpkg -i, -r and -P in a fresh Debian 12 root ($arch): $names"
