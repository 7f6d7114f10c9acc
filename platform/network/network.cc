// Interface enumeration from /sys/class/net.
//
// Every attribute is read on its own, so an interface that disappears while
// it is being read keeps the attributes read before and loses the rest; its
// name, which came from the directory listing, always stays.
#include <tavo/network.h>

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tavo {
namespace network {
namespace {

namespace fs = std::filesystem;

const char kClassNet[] = "/sys/class/net";

struct Interface {
    std::string name;
    std::optional<long> ifindex;
};

// The first line of a sysfs attribute, without its line end; nothing when the
// attribute cannot be read.
std::optional<std::string> ReadAttribute(const std::string &name, const char *attribute)
{
    std::ifstream in(std::string(kClassNet) + "/" + name + "/" + attribute);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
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

// Names of the interface directories; sysfs lists each as a link to its
// device, and may hold plain files beside them (bonding_masters).
bool ListInterfaces(std::vector<Interface> &interfaces)
{
    std::error_code ec;
    fs::directory_iterator it(kClassNet, ec);
    if (ec)
        return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec))
            continue;
        const std::string name = it->path().filename().string();
        interfaces.push_back({name, ParseNumber(ReadAttribute(name, "ifindex"), 10)});
    }
    return !ec;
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

Json::Value Describe(const std::string &name)
{
    Json::Value entry(Json::objectValue);
    entry["id"] = name;
    if (const auto flags = ParseNumber(ReadAttribute(name, "flags"), 0))
        entry["status"] = (*flags & IFF_UP) ? "up" : "down";
    // Interfaces without a link-layer address (tun, for one) read as empty.
    const auto address = ReadAttribute(name, "address");
    if (address && !address->empty())
        entry["mac"] = *address;
    if (const auto mtu = ParseNumber(ReadAttribute(name, "mtu"), 10))
        entry["mtu"] = static_cast<Json::Int64>(*mtu);
    return entry;
}

} // namespace

bool EnumInterfacesStatus(Json::Value &list)
{
    list = Json::Value(Json::arrayValue);
    std::vector<Interface> interfaces;
    if (!ListInterfaces(interfaces))
        return false;
    std::stable_sort(interfaces.begin(), interfaces.end(), ByIndex);
    for (const Interface &interface : interfaces)
        list.append(Describe(interface.name));
    return true;
}

} // namespace network
} // namespace tavo
