// libtavoapinetwork: the appliance's view of its network interfaces.
#ifndef TAVO_NETWORK_H
#define TAVO_NETWORK_H

#include <json/value.h>

namespace tavo::network {

// Fill list (replaced by a JSON array) with one object per interface of the
// caller's network namespace, as /sys/class/net lists them, in ifindex order:
//   "id"     the name (always present)
//   "status" "up" or "down" (the administrative IFF_UP flag)
//   "mac"    the link-layer address, where the kernel has one
//   "mtu"    an integer
// Members the kernel does not tell (for example of an interface that vanished
// while it was read) are left out, and so is an interface removed between the
// listing and its reading. False when /sys/class/net cannot be read or an
// interface it lists cannot be opened (no descriptor or memory left, an I/O
// error): the list is then empty, never short of an interface that exists.
// The VPN module calls it on every settings request, so the attributes come
// from one rtnetlink dump of the links when the listing names exactly the
// links of the caller's namespace, and from each interface's sysfs folder
// otherwise (or when no netlink socket can be had).
__attribute__((visibility("default"))) bool EnumInterfacesStatus(Json::Value &list);

// The same list, each interface with members more, from rtnetlink (one
// dump of the links and one of the addresses, made before sysfs is read):
//   "kind"      what the kernel calls the interface's link type
//               (IFLA_INFO_KIND: "bridge", "veth", "macvlan", ...), except
//               that the tun driver's devices are "tun" or "tap" by their
//               type; with no kind, "loopback" for ARPHRD_LOOPBACK and
//               "ether" for ARPHRD_ETHER (plain Ethernet); else left out
//   "addresses" an array of "ADDRESS/PREFIX" strings, IPv4 and IPv6 (the
//               local address of a point-to-point link), in the order the
//               kernel lists them: IPv4 first, then IPv6; [] for none
//   "bridge"    for a port of a bridge (its IFLA_MASTER is a link of kind
//               "bridge"), that bridge's name; left out otherwise
//   "ports"     for a bridge, the names of its ports in ifindex order ([]
//               for none); left out for any other kind
// These are left out for an interface that the dumps did not list (one made
// or renumbered between them and the sysfs listing, or whose ifindex could
// not be read). False, with the list empty, as above, and also when the
// netlink socket cannot be had or a dump fails.
__attribute__((visibility("default"))) bool EnumInterfacesDetail(Json::Value &list);

} // namespace tavo::network

#endif // TAVO_NETWORK_H
