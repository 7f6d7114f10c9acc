// What rtnetlink tells of the caller's network namespace beyond sysfs: each
// link's kind and its addresses (private to libtavoapinetwork).
#ifndef PLATFORM_NETWORK_NETLINK_H
#define PLATFORM_NETWORK_NETLINK_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavo {
namespace network {

struct LinkDetails {
    std::optional<std::string> kind;    // as network.h documents "kind"
    std::vector<std::string> addresses; // "ADDRESS/PREFIX", in the kernel's order
};

// One entry per link of the link dump, by ifindex, with the addresses of the
// address dump. False when the socket cannot be had, a request cannot be
// sent, a dump answers an error or a message does not fit: details is then
// empty.
bool ReadLinkDetails(std::map<long, LinkDetails> &details);

} // namespace network
} // namespace tavo

#endif // PLATFORM_NETWORK_NETLINK_H
