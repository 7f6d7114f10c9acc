#!/bin/sh
# The project's layer of the image, run by build.sh in a mount namespace of
# its own (its mounts go with it):
#
#   configure.sh ROOT
#
# ROOT holds the Debian base, the image's own files (rootfs/) and the
# project's packages in /var/cache/tavo-packages. They are installed by dpkg as a
# firmware build installs them, maintainer scripts run; then the device's
# units are enabled, and the root account stays locked: the device has no
# password, and the service makes its token at its first start.
set -eu
root=$1

mount --make-rprivate /
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"

in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}

in_root sh -c 'dpkg -i /var/cache/tavo-packages/*.deb'
# The legacy iptables backend, as the emulated appliance speaks it.
for tool in iptables ip6tables; do
    in_root update-alternatives --quiet --set "$tool" "/usr/sbin/$tool-legacy"
done
in_root systemctl enable systemd-networkd.service tavo-router.service tavo-webapi.socket
# Nothing on the device fetches updates or trims disks by timer.
in_root systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer \
    e2scrub_reap.service
# pptpd is there for the tests' peers machine, booted from this image
# without systemd; the device itself serves no VPN.
in_root systemctl mask pptpd.service
in_root usermod --lock root
printf '/dev/vda / ext4 defaults 0 1\n' >"$root/etc/fstab"
# The machine id is made at the first boot, per device.
: >"$root/etc/machine-id"
