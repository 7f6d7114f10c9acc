// What rtnetlink tells of the caller's network namespace: each link's name and
// the attributes sysfs also has, in one dump, and beyond sysfs its kind and its
// addresses (private to libtavoapinetwork).
#ifndef PLATFORM_NETWORK_NETLINK_H
#define PLATFORM_NETWORK_NETLINK_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavo::network {

struct LinkDetails {
    std::string name;
    bool up = false;                    // IFF_UP, the administrative flag
    std::optional<std::string> address; // as sysfs prints it; none without one
    std::optional<long> mtu;
    std::optional<std::string> kind;    // as network.h documents "kind"
    std::vector<std::string> addresses; // "ADDRESS/PREFIX", in the kernel's order
    std::optional<long> master;         // IFLA_MASTER: the ifindex of its bridge, bond, ...
};

// One entry per link of the link dump, by ifindex, without addresses. False
// when the socket cannot be had, the request cannot be sent, the dump answers
// an error or a message does not fit: links is then empty.
bool ReadLinks(std::map<long, LinkDetails> &links);

// The same, with the addresses of the address dump.
bool ReadLinkDetails(std::map<long, LinkDetails> &details);

} // namespace tavo::network

#endif // PLATFORM_NETWORK_NETLINK_H
