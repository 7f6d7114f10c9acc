/*
 * Runs ip with JSON output and rebuilds its answer as one object per interface. Each link is
 * translated on its own first: name, flags, address and MTU, then, with details, its kind,
 * addresses and bridge membership. A second pass over the finished list gives bridges their ports.
 * A failed run, text that does not parse and a wrong order all give the same null value.
 */
#include "ip_view.h"

#include "process.h"

#include <json/reader.h>

#include <memory>
#include <string>

namespace testsupport {
namespace {

Json::Value Parse(const std::string &text)
{
    Json::Value value;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string error;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error))
        return Json::Value();
    return value;
}

// ip names the tun driver's devices "tun" with their type beside it.
Json::Value Kind(const Json::Value &link)
{
    const Json::Value &info = link["linkinfo"];
    // A tun device of type "tap" yields "tap"; other kinds pass through as ip names them. Without
    // a kind, only loopback and ether links get one from their link type, and the rest give null,
    // which leaves "kind" out of the entry.
    if (info.isMember("info_kind")) {
        const bool tap =
            info["info_kind"] == "tun" && info["info_data"]["type"].asString() == "tap";
        return tap ? Json::Value("tap") : info["info_kind"];
    }
    const std::string type = link["link_type"].asString();
    if (type == "loopback" || type == "ether")
        return type;
    return Json::Value();
}

Json::Value Addresses(const Json::Value &link)
{
    Json::Value addresses(Json::arrayValue);
    // asString also turns the numeric prefix length into text, 24 into "24".
    for (const Json::Value &address : link["addr_info"])
        addresses.append(address["local"].asString() + "/" + address["prefixlen"].asString());
    return addresses;
}

// Each bridge's ports, from its ports' "bridge", in ip's order.
void AddPorts(Json::Value &interfaces)
{
    for (const Json::Value &port : interfaces) {
        if (!port.isMember("bridge"))
            continue;
        for (Json::Value &bridge : interfaces) {
            // Only entries made as bridges have "ports"; without that check, the append would
            // create the member on others.
            if (bridge["id"] == port["bridge"] && bridge.isMember("ports"))
                bridge["ports"].append(port["id"]);
        }
    }
}

} // namespace

Json::Value IpInterfaces(bool details)
{
    const Output ip =
        details ? Run({"ip", "-j", "-d", "addr", "show"}) : Run({"ip", "-j", "link", "show"});
    const Json::Value links = Parse(ip.out);
    if (ip.status != 0 || !links.isArray())
        return Json::Value();
    Json::Value interfaces(Json::arrayValue);
    int last_index = 0;
    for (const Json::Value &link : links) {
        // Indexes must rise strictly from 1, so a repeated or absent ifindex (read as 0) is
        // refused too.
        if (link["ifindex"].asInt() <= last_index)
            return Json::Value(); // not the library's order
        last_index = link["ifindex"].asInt();
        Json::Value entry(Json::objectValue);
        entry["id"] = link["ifname"];
        bool up = false;
        for (const Json::Value &flag : link["flags"])
            up = up || flag.asString() == "UP";
        entry["status"] = up ? "up" : "down";
        if (link.isMember("address"))
            entry["mac"] = link["address"];
        entry["mtu"] = link["mtu"];
        const Json::Value kind = Kind(link);
        if (details && !kind.isNull())
            entry["kind"] = kind;
        if (details)
            entry["addresses"] = Addresses(link);
        // Set even for a bridge without ports, which then shows an empty list; AddPorts also knows
        // bridges by it.
        if (details && kind == "bridge")
            entry["ports"] = Json::Value(Json::arrayValue);
        if (details && link["linkinfo"]["info_slave_kind"] == "bridge")
            entry["bridge"] = link["master"];
        interfaces.append(entry);
    }
    // Has to wait for the whole list, as a port may come before its bridge.
    AddPorts(interfaces);
    return interfaces;
}

} // namespace testsupport
