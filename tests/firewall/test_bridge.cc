// Real traffic through the appliance in its bridge role (see traffic_test.h):
// wan and lan1 are ports of br-lan, the LAN host (192.0.2.10,
// 2001:db8:0:1::10) and the WAN host (192.0.2.20, 2001:db8:0:1::20) share
// its subnet, and the device routes nothing (forwarding off): what passes
// is bridged. The frames br-lan bridges enter on br-lan, in both
// directions, so br-lan's switches govern them all; those of its ports,
// wan and lan1, govern nothing.
//   LAN -> WAN  from the LAN host to the WAN host;
//   WAN -> LAN  from a second address of the WAN host (192.0.2.21,
//               2001:db8:0:1::21) to the LAN host, apart from the LAN -> WAN
//               flows as in the router role.
// The appliance's own forward path stands in front, as in the router role:
// policy DROP, accepting established traffic and what br-lan bridges.
#include "traffic_test.h"

#include <unistd.h>

#include <cstring>

using namespace appliance;
using namespace firewall;
using namespace traffic;

namespace {

// clang-format off
const Direction kLanToWan = {"lan-to-wan", Family::kIpv4, "br-lan", "lan", "wan", "192.0.2.20",
                             nullptr, "192.0.2.10"};
const Direction kWanToLan = {"wan-to-lan", Family::kIpv4, "br-lan", "wan", "lan", "192.0.2.10",
                             "192.0.2.21", "192.0.2.21"};
const Direction kLanToWan6 = {"lan-to-wan-ipv6", Family::kIpv6, "br-lan", "lan", "wan",
                              "2001:db8:0:1::20", nullptr, "2001:db8:0:1::10"};
const Direction kWanToLan6 = {"wan-to-lan-ipv6", Family::kIpv6, "br-lan", "wan", "lan",
                              "2001:db8:0:1::10", "2001:db8:0:1::21", "2001:db8:0:1::21"};
// clang-format on

const char *const kPorts[] = {"wan", "lan1"};
const char *const kTools[] = {"iptables", "ip6tables"};

class BridgeTest : public TrafficTest {
protected:
    BridgeTest() : TrafficTest({&kLanToWan, &kWanToLan, &kLanToWan6, &kWanToLan6}, "192.0.2.10") {}

    void SetUp() override
    {
        TrafficTest::SetUp();
        SetPlatformInfo("support_net_topology=yes\nnet_topology=bridge\n");
        ForwardPath({{"-i", "br-lan", "-o", "br-lan", "-m", "physdev", "--physdev-is-bridged"}});
    }

    // The bridge's switches, and the opposite of each on both its ports.
    void SetBridge(const SwitchSet &bridge)
    {
        SetSwitches("br-lan", bridge);
        const SwitchSet opposite = {{!bridge.on[0], !bridge.on[1], !bridge.on[2]}};
        for (const char *port : kPorts)
            SetSwitches(port, opposite);
    }
};

// The packets the first FORWARD rule of tool has counted.
long long BridgedPackets(const char *tool)
{
    const CommandResult r = RunCommand({tool, "-w", "-v", "-S", "FORWARD", "1"});
    const size_t at = r.out.find(" -c ");
    return at == std::string::npos ? -1 : std::stoll(r.out.substr(at + 4));
}

// The device bridges: wan is a port of br-lan with no address of its own,
// nothing is routed, and every probe between the hosts passes from port to
// port through the forward path (no rules of the script in force yet).
TEST_F(BridgeTest, WhatPassesIsBridgedFromPortToPort)
{
    EXPECT_EQ("0\n", ReadFile("/proc/sys/net/ipv4/ip_forward"));
    EXPECT_EQ("0\n", ReadFile("/proc/sys/net/ipv6/conf/all/forwarding"));
    for (const char *port : kPorts) {
        char master[64] = "";
        const std::string link = "/sys/class/net/" + std::string(port) + "/master";
        EXPECT_LT(0, readlink(link.c_str(), master, sizeof(master) - 1)) << port;
        EXPECT_NE(nullptr, strstr(master, "/br-lan")) << port << ": " << master;
    }
    EXPECT_EQ("", RunCommand({"ip", "-o", "addr", "show", "dev", "wan", "scope", "global"}).out);

    for (const char *tool : kTools)
        MustRun({tool, "-w", "-I", "FORWARD", "1", "-m", "physdev", "--physdev-in", "wan",
                 "--physdev-out", "lan1", "-j", "ACCEPT"});
    auto everything = [](const Direction &, const Proto &) { return true; };
    Clients clients(this);
    Check(clients.Probe("bridged", everything), "bridged", everything);
    // Each family's WAN -> LAN probes, a packet each at least.
    for (const char *tool : kTools)
        EXPECT_LE(static_cast<long long>(kProtos.size()), BridgedPackets(tool)) << tool;
}

struct SwitchCase {
    const char *name;
    SwitchSet bridge; // br-lan; its ports have the opposite
};

// clang-format off
const SwitchCase kSwitchCases[] = {
    {"AllOn", {{true, true, true}}},
    {"AllOff", {{false, false, false}}},
    {"Pptp", {{true, false, false}}},
    {"Ipsec", {{false, true, false}}},
    {"L2tp", {{false, false, true}}},
};
// clang-format on

void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class BridgeSwitchTest : public BridgeTest, public ::testing::WithParamInterface<SwitchCase> {};

// In both directions and families, whatever the ports' switches.
TEST_P(BridgeSwitchTest, BridgedConnectionsPassExactlyWhenTheBridgeSwitchIsOn)
{
    const SwitchSet &bridge = GetParam().bridge;
    std::string why;
    if (!PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    SetBridge(bridge);
    MustRun({"conntrack", "-F"});

    auto expect = [&](const Direction &, const Proto &p) { return bridge.Passes(p); };
    Clients clients(this);
    Check(clients.Probe("first", expect), "first", expect);

    // With PPTP on, the bridged control connection carries the helper in
    // IPv4.
    for (const Direction *d : directions()) {
        const std::string entry = ControlConnection(d->family, ClientAddress(*d, lan_host()));
        EXPECT_EQ(bridge.on[kPptp], entry != "") << d->name;
        EXPECT_EQ(bridge.on[kPptp] && d->family == Family::kIpv4,
                  entry.find("helper=pptp") != std::string::npos)
            << d->name << ": " << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         CaseName<SwitchCase>);

// Switching a switch of the bridge off stops its bridged flows that were
// passing, in both directions and families, and only those.
TEST_F(BridgeTest, SwitchingOffStopsBridgedFlowsAlreadyPassing)
{
    std::string why;
    if (!PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    SwitchSet bridge = {{true, true, true}};
    SetBridge(bridge);
    MustRun({"conntrack", "-F"});
    Clients clients(this);
    auto expect = [&](const Direction &, const Proto &p) { return bridge.Passes(p); };
    Check(clients.Probe("up", expect), "up", expect);

    for (const SwitchSet next : {SwitchSet{{true, false, true}}, SwitchSet{{false, false, true}},
                                 SwitchSet{{false, false, false}}}) {
        bridge = next;
        SetSwitches("br-lan", bridge);
        const std::string token = "step" + std::to_string(bridge.on[0]) +
                                  std::to_string(bridge.on[1]) + std::to_string(bridge.on[2]);
        Check(clients.Probe(token, expect), token, expect);
    }
}

// A PPTP call across the bridge, from either side, in either family, with
// PPTP off on both ports: br-lan's switch admits it, and switching that off
// ends it. In IPv4 the helper ties the call's GRE to its control connection;
// in IPv6 each direction's GRE is a connection of its own, and all of it
// enters on br-lan.
TEST_F(BridgeTest, PptpCallEndsWhenTheBridgeSwitchGoesOff)
{
    std::string why;
    if (!PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    for (const Direction *d : directions()) {
        SCOPED_TRACE(d->name);
        SetBridge({{true, false, false}});
        MustRun({"conntrack", "-F"});
        const std::string gre = d->family == Family::kIpv4 ? "srckey=0x1234 dstkey=0x2222 "
                                                           : "srckey=0x0 dstkey=0x2222 ";
        CallThenCut(*d, gre, Mark("br-lan", kPptp), [&] {
            SetSwitches("br-lan", {{false, false, false}});
        });
    }
}

} // namespace
