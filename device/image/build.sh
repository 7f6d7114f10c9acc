#!/bin/sh
# Makes the disk image of the appliance as a real machine: a minimal Debian
# 12 root with systemd, Debian's kernel, iptables and conntrack, and the
# project's packages installed by dpkg as a firmware build installs them
# (maintainer scripts run), configured as the router role of the emulated
# appliance (device/appliance.sh) by the image's own files (rootfs/).
#
#   build.sh TARGET PACKAGE_DIR OUT_DIR       TARGET: aarch64 or x86_64
#
# OUT_DIR gets disk.img (an ext4 file system, the whole disk), vmlinuz and
# initrd.img. The expensive part, the Debian root with its kernel and
# initrd, is cached by its inputs outside the build tree, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/tavo/images/HASH; the packages go on top
# of a copy of it every time. A foreign architecture's maintainer scripts run
# under qemu-user (binfmt_misc).
set -eu

die() {
    printf 'image: %s\n' "$*" >&2
    exit 2
}

[ $# -eq 3 ] || die "usage: build.sh aarch64|x86_64 PACKAGE_DIR OUT_DIR"
target=$1
pkgdir=$(cd "$2" && pwd) || die "no package folder $2"
out=$3
here=$(cd "$(dirname "$0")" && pwd)
case "$target" in
aarch64) arch=arm64 ;;
x86_64) arch=amd64 ;;
*) die "no image for target $target (aarch64 or x86_64)" ;;
esac

# The project's packages: the platform's and the module's, of that
# architecture (no debug symbols).
set -- "$pkgdir"/tavo-*_"$arch".deb
[ -f "$1" ] || die "no packages of $arch in $pkgdir (./tavo package --target $target)"
debs="$*"

# What the project's packages depend on that they do not bring themselves:
# the first of each set of alternatives, without versions.
ours=$(for deb in $debs; do dpkg-deb -f "$deb" Package; done)
depends=$(for deb in $debs; do dpkg-deb -f "$deb" Depends; done |
    tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -v '^$' |
    grep -vxF "$ours" | sort -u)

# The base: what the device runs beside the project's packages. The guest
# agent is the host's way in for a clean reboot and for the tests' looks at
# the device's files and rules (a virtio port only the machine's host sees).
base_packages="systemd systemd-sysv udev dbus kmod iproute2 iptables conntrack
openssl mawk ppp pptp-linux pptpd iputils-ping qemu-guest-agent linux-image-$arch"
# shellcheck disable=SC2086 # one word per package
include=$(printf '%s\n' $base_packages $depends | sort -u | tr '\n' ',')
include=${include%,}
# The initrd holds only the modules the machine needs to mount its root
# (virtio disk, ext4); the kernel's own list of them is found when it is made.
# shellcheck disable=SC2016 # the hook's own argument
initrd_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" &&
    echo MODULES=list >"$1/etc/initramfs-tools/conf.d/tavo-image.conf" &&
    printf "virtio_pci\nvirtio_blk\next4\n" >"$1/etc/initramfs-tools/modules"'
# The base is made again when any of its inputs changes: the suite, the
# architecture, the package list and the hook.
key=$(printf 'bookworm %s minbase %s\n%s\n' "$arch" "$include" "$initrd_hook" | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavo/images/$key

make_base() {
    rm -rf "$cache.new"
    mkdir -p "$cache.new"
    printf 'image: making the Debian base for %s in %s (once for these inputs)\n' "$arch" "$cache" >&2
    mmdebstrap --quiet --variant=minbase --architectures="$arch" --include="$include" \
        --essential-hook="$initrd_hook" \
        bookworm "$cache.new/base.tar" ||
        die "mmdebstrap failed"
    tar -C "$cache.new" -xf "$cache.new/base.tar" --wildcards './boot/vmlinuz-*' './boot/initrd.img-*'
    mv "$cache.new"/boot/vmlinuz-* "$cache.new/vmlinuz"
    mv "$cache.new"/boot/initrd.img-* "$cache.new/initrd.img"
    rmdir "$cache.new/boot"
    rm -rf "$cache"
    mv "$cache.new" "$cache"
}

[ -f "$cache/base.tar" ] || make_base

# The project's layer, in a root of its own under OUT_DIR; its mounts are
# those of a private mount namespace, gone with it.
mkdir -p "$out"
out=$(cd "$out" && pwd)
root=$out/root
rm -rf "$root" "$out/disk.img.new"
mkdir -p "$root"
tar -C "$root" -xpf "$cache/base.tar" --numeric-owner
mkdir -p "$root/var/cache/tavo-packages"
# shellcheck disable=SC2086 # one word per package file
cp $debs "$root/var/cache/tavo-packages/"
cp -R "$here/rootfs/." "$root/"
unshare --mount -- sh -eu "$here/configure.sh" "$root" ||
    die "the packages could not be installed in the image"
rm -rf "$root/var/cache/tavo-packages"

# An ext4 file system of the root, made without mounting it; room to spare
# for the device's own writes.
mkfs.ext4 -q -F -L tavo-root -d "$root" -E root_owner=0:0 "$out/disk.img.new" 2G ||
    die "mkfs.ext4 failed"
cp "$cache/vmlinuz" "$out/vmlinuz"
cp "$cache/initrd.img" "$out/initrd.img"
mv "$out/disk.img.new" "$out/disk.img"
rm -rf "$root"
printf '%s\n' "$out/disk.img"
