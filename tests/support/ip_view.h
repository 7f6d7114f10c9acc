// What ip(8) says of the interfaces of the caller's network namespace, in
// the network library's terms (<tavo/network.h>): a view of the kernel's
// state by another program, that the tests hold the library's lists to.
#ifndef TESTS_SUPPORT_IP_VIEW_H
#define TESTS_SUPPORT_IP_VIEW_H

#include <json/value.h>

namespace testsupport {

// One object per interface in ip's order (by ifindex): "id", "status", "mac"
// and "mtu" as EnumInterfacesStatus gives them, and with details "kind" and
// "addresses" (and for bridges and their ports "ports" and "bridge") as
// EnumInterfacesDetail does. Null when ip fails, does not
// answer a JSON array, or lists out of ifindex order.
Json::Value IpInterfaces(bool details);

} // namespace testsupport

#endif // TESTS_SUPPORT_IP_VIEW_H
