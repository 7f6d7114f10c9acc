// Interface enumeration: the interfaces /sys/class/net lists.
//
// Each settings request enumerates afresh, and every sysfs open and read is a
// few microseconds of kernel work, four of each per interface; one rtnetlink
// dump of the links (netlink.cc) tells the same in a fraction of that at any
// number of interfaces (0.2 against 1.2 ms at 65). So the links are dumped
// first, and when the listing names exactly the links of the dump, their
// attributes are the dump's. Otherwise (the listing of another moment or of
// another namespace's sysfs, no netlink socket) each interface is read from
// sysfs: its directory opened once, its attributes relative to it, each with
// one read(2); an interface that disappears while it is being read keeps the
// attributes read before and loses the rest; its name, which came from the
// directory listing, always stays.
#include <tavo/network.h>

#include "common/unique_fd.h"
#include "netlink.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavo::network {
namespace {

const char kClassNet[] = "/sys/class/net";

using tavo::common::UniqueFd;

struct Interface {
    std::string name;
    std::optional<long> ifindex;
    std::optional<bool> up;
    std::optional<std::string> address;
    std::optional<long> mtu;
};

// The first line of a sysfs attribute, without its line end; nothing when the
// attribute cannot be read or is empty. Attributes are far shorter than the
// buffer; a longer first line is cut.
std::optional<std::string> ReadAttribute(int dir, const char *attribute)
{
    const UniqueFd fd(::openat(dir, attribute, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0)
        return std::nullopt;
    char buffer[512];
    size_t length = 0;
    while (length < sizeof(buffer)) {
        const ssize_t n = ::read(fd.Get(), buffer + length, sizeof(buffer) - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
        if (std::memchr(buffer, '\n', length) != nullptr)
            break;
    }
    if (length == 0)
        return std::nullopt;
    const void *end = std::memchr(buffer, '\n', length);
    return std::string(buffer, end != nullptr ? static_cast<const char *>(end) - buffer : length);
}

// A whole-string number in the given base (0: C prefixes, as "0x1003").
std::optional<long> ParseNumber(const std::optional<std::string> &text, int base)
{
    if (!text || text->empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text->c_str(), &end, base);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return value;
}

struct Entry {
    std::string name;
    unsigned char type; // d_type
};

// The names of the listing but "." and "..".
bool ReadListing(DIR *dir, std::vector<Entry> &entries)
{
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (entry == nullptr)
            return errno == 0;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        entries.push_back({entry->d_name, entry->d_type});
    }
}

// The interfaces from the link dump, when the listing names exactly its
// links: sysfs lists each interface as a link to its device, and may hold
// plain files beside them (bonding_masters).
bool FromLinks(const std::vector<Entry> &entries, const std::map<long, LinkDetails> &links,
               std::vector<Interface> &interfaces)
{
    std::map<std::string, std::pair<long, const LinkDetails *>> by_name;
    for (const auto &[index, link] : links)
        by_name[link.name] = {index, &link};
    size_t listed = 0;
    for (const Entry &entry : entries) {
        if (entry.type == DT_REG)
            continue;
        if (entry.type != DT_LNK || by_name.count(entry.name) == 0)
            return false;
        ++listed;
    }
    if (listed != by_name.size())
        return false;
    for (const auto &[name, link] : by_name) {
        Interface interface;
        interface.name = name;
        interface.ifindex = link.first;
        interface.up = link.second->up;
        interface.address = link.second->address;
        interface.mtu = link.second->mtu;
        interfaces.push_back(std::move(interface));
    }
    return true;
}

// The interface directories and their attributes. sysfs may hold plain files
// beside them, which do not open as directories: only those, and an
// interface removed since the listing, are passed over; any other failure to
// open one (no descriptor or memory left, an I/O error) fails the listing,
// which would otherwise answer that an existing interface is not there.
bool FromSysfs(DIR *dir, const std::vector<Entry> &entries, std::vector<Interface> &interfaces)
{
    for (const Entry &entry : entries) {
        const UniqueFd device(
            ::openat(::dirfd(dir), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!device.Valid()) {
            if (errno == ENOTDIR || errno == ENOENT)
                continue;
            return false;
        }
        Interface interface;
        interface.name = entry.name;
        interface.ifindex = ParseNumber(ReadAttribute(device.Get(), "ifindex"), 10);
        if (const auto flags = ParseNumber(ReadAttribute(device.Get(), "flags"), 0))
            interface.up = (*flags & IFF_UP) != 0;
        // Interfaces without a link-layer address (tun, for one) read as empty.
        interface.address = ReadAttribute(device.Get(), "address");
        if (interface.address && interface.address->empty())
            interface.address.reset();
        interface.mtu = ParseNumber(ReadAttribute(device.Get(), "mtu"), 10);
        interfaces.push_back(std::move(interface));
    }
    return true;
}

// links: the link dump, or null when there is none.
bool ListInterfaces(const std::map<long, LinkDetails> *links, std::vector<Interface> &interfaces)
{
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(kClassNet), ::closedir);
    std::vector<Entry> entries;
    if (!dir || !ReadListing(dir.get(), entries))
        return false;
    if (links != nullptr && FromLinks(entries, *links, interfaces))
        return true;
    interfaces.clear();
    return FromSysfs(dir.get(), entries, interfaces);
}

// Ifindex order; an interface whose index could not be read goes last, by name.
bool ByIndex(const Interface &a, const Interface &b)
{
    if (a.ifindex && b.ifindex)
        return *a.ifindex < *b.ifindex;
    if (a.ifindex || b.ifindex)
        return a.ifindex.has_value();
    return a.name < b.name;
}

Json::Value Describe(const Interface &interface)
{
    Json::Value entry(Json::objectValue);
    entry["id"] = interface.name;
    if (interface.up)
        entry["status"] = *interface.up ? "up" : "down";
    if (interface.address)
        entry["mac"] = *interface.address;
    if (interface.mtu)
        entry["mtu"] = static_cast<Json::Int64>(*interface.mtu);
    return entry;
}

bool IsBridge(const LinkDetails &link) { return link.kind && *link.kind == "bridge"; }

// The bridge a link is a port of: its master, when that is a bridge (a bond
// or a VRF is a master too).
const LinkDetails *BridgeOf(const LinkDetails &link, const std::map<long, LinkDetails> &details)
{
    const auto master = link.master ? details.find(*link.master) : details.end();
    return master != details.end() && IsBridge(master->second) ? &master->second : nullptr;
}

// Each bridge's ports, by the bridge's ifindex, in ifindex order.
std::map<long, std::vector<std::string>> PortsByBridge(const std::map<long, LinkDetails> &details)
{
    std::map<long, std::vector<std::string>> ports;
    for (const auto &[index, link] : details) {
        if (IsBridge(link))
            ports[index];
        if (BridgeOf(link, details) != nullptr)
            ports[*link.master].push_back(link.name);
    }
    return ports;
}

void AddDetails(const Interface &interface, const std::map<long, LinkDetails> &details,
                const std::map<long, std::vector<std::string>> &ports, Json::Value &entry)
{
    const auto it = interface.ifindex ? details.find(*interface.ifindex) : details.end();
    if (it == details.end())
        return;
    if (it->second.kind)
        entry["kind"] = *it->second.kind;
    Json::Value &addresses = entry["addresses"] = Json::Value(Json::arrayValue);
    for (const std::string &address : it->second.addresses)
        addresses.append(address);
    if (const LinkDetails *bridge = BridgeOf(it->second, details))
        entry["bridge"] = bridge->name;
    const auto own = ports.find(it->first);
    if (own == ports.end())
        return;
    Json::Value &names = entry["ports"] = Json::Value(Json::arrayValue);
    for (const std::string &name : own->second)
        names.append(name);
}

// The sysfs listing, each entry completed from details when given.
bool Enumerate(Json::Value &list, const std::map<long, LinkDetails> *links,
               const std::map<long, LinkDetails> *details)
{
    list = Json::Value(Json::arrayValue);
    std::vector<Interface> interfaces;
    if (!ListInterfaces(links, interfaces))
        return false;
    std::stable_sort(interfaces.begin(), interfaces.end(), ByIndex);
    const auto ports =
        details != nullptr ? PortsByBridge(*details) : std::map<long, std::vector<std::string>>();
    for (const Interface &interface : interfaces) {
        Json::Value entry = Describe(interface);
        if (details != nullptr)
            AddDetails(interface, *details, ports, entry);
        list.append(std::move(entry));
    }
    return true;
}

} // namespace

bool EnumInterfacesStatus(Json::Value &list)
{
    std::map<long, LinkDetails> links;
    const bool dumped = ReadLinks(links);
    return Enumerate(list, dumped ? &links : nullptr, nullptr);
}

bool EnumInterfacesDetail(Json::Value &list)
{
    std::map<long, LinkDetails> details;
    if (!ReadLinkDetails(details)) {
        list = Json::Value(Json::arrayValue);
        return false;
    }
    return Enumerate(list, &details, &details);
}

} // namespace tavo::network
