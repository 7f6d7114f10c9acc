// libtavoapinetwork: the appliance's view of its network interfaces.
#ifndef TAVO_NETWORK_H
#define TAVO_NETWORK_H

#include <json/value.h>

namespace tavo {
namespace network {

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
__attribute__((visibility("default"))) bool EnumInterfacesStatus(Json::Value &list);

} // namespace network
} // namespace tavo

#endif // TAVO_NETWORK_H
