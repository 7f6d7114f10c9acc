// Interface enumeration from /sys/class/net.
//
// Every attribute is read on its own, so an interface that disappears while
// it is being read keeps the attributes read before and loses the rest; its
// name, which came from the directory listing, always stays.
//
// Each settings request enumerates afresh, and every sysfs open and read is a
// few microseconds of kernel work: each interface's directory is opened once,
// its attributes relative to it, and each is read with one read(2) rather
// than through a stream, which adds its own calls around every file. The
// details (kind, addresses) come from rtnetlink (netlink.cc), only for the
// callers that ask for them.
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

namespace tavo {
namespace network {
namespace {

const char kClassNet[] = "/sys/class/net";

using tavo::common::UniqueFd;

struct Interface {
    std::string name;
    std::optional<long> ifindex;
    std::optional<std::string> flags;
    std::optional<std::string> address;
    std::optional<std::string> mtu;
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

// The interface directories and their attributes; sysfs lists each
// interface as a link to its device, and may hold plain files beside them
// (bonding_masters), which do not open as directories. Only those, and an
// interface removed since the listing, are passed over: any other failure to
// open one (no descriptor or memory left, an I/O error) fails the listing,
// which would otherwise answer that an existing interface is not there.
bool ListInterfaces(std::vector<Interface> &interfaces)
{
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(kClassNet), ::closedir);
    if (!dir)
        return false;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr)
            return errno == 0;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const UniqueFd device(
            ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!device.Valid()) {
            if (errno == ENOTDIR || errno == ENOENT)
                continue;
            return false;
        }
        Interface interface;
        interface.name = entry->d_name;
        interface.ifindex = ParseNumber(ReadAttribute(device.Get(), "ifindex"), 10);
        interface.flags = ReadAttribute(device.Get(), "flags");
        interface.address = ReadAttribute(device.Get(), "address");
        interface.mtu = ReadAttribute(device.Get(), "mtu");
        interfaces.push_back(std::move(interface));
    }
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
    if (const auto flags = ParseNumber(interface.flags, 0))
        entry["status"] = (*flags & IFF_UP) ? "up" : "down";
    // Interfaces without a link-layer address (tun, for one) read as empty.
    if (interface.address && !interface.address->empty())
        entry["mac"] = *interface.address;
    if (const auto mtu = ParseNumber(interface.mtu, 10))
        entry["mtu"] = static_cast<Json::Int64>(*mtu);
    return entry;
}

void AddDetails(const Interface &interface, const std::map<long, LinkDetails> &details,
                Json::Value &entry)
{
    const auto it = interface.ifindex ? details.find(*interface.ifindex) : details.end();
    if (it == details.end())
        return;
    if (it->second.kind)
        entry["kind"] = *it->second.kind;
    Json::Value &addresses = entry["addresses"] = Json::Value(Json::arrayValue);
    for (const std::string &address : it->second.addresses)
        addresses.append(address);
}

// The sysfs listing, each entry completed from details when given.
bool Enumerate(Json::Value &list, const std::map<long, LinkDetails> *details)
{
    list = Json::Value(Json::arrayValue);
    std::vector<Interface> interfaces;
    if (!ListInterfaces(interfaces))
        return false;
    std::stable_sort(interfaces.begin(), interfaces.end(), ByIndex);
    for (const Interface &interface : interfaces) {
        Json::Value entry = Describe(interface);
        if (details != nullptr)
            AddDetails(interface, *details, entry);
        list.append(std::move(entry));
    }
    return true;
}

} // namespace

bool EnumInterfacesStatus(Json::Value &list) { return Enumerate(list, nullptr); }

bool EnumInterfacesDetail(Json::Value &list)
{
    std::map<long, LinkDetails> details;
    if (!ReadLinkDetails(details)) {
        list = Json::Value(Json::arrayValue);
        return false;
    }
    return Enumerate(list, &details);
}

} // namespace network
} // namespace tavo
