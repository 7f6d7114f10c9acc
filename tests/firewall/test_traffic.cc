// Real traffic through the appliance in its router role (see traffic_test.h),
// in both families:
//   LAN -> WAN  from the LAN host to the WAN host, entering on br-lan;
//               IPv4 masqueraded, IPv6 as it is;
//   WAN -> LAN  from a second address of the WAN host (203.0.113.3,
//               2001:db8:ffff::3), entering on wan: in IPv4 to the
//               appliance's WAN address and on to the LAN host by a port
//               forward (the factory ones for the VPN protocols, the test's
//               own for the rest), in IPv6 to the LAN host itself.
// The second WAN address keeps the two directions apart: a protocol without
// ports is tracked by its addresses alone, and a probe from the WAN host's
// first address would be a reply of the LAN -> WAN flow.
//
// The appliance's own forward path stands in front: policy DROP, accepting
// established traffic, LAN -> WAN, and WAN -> LAN where it is port-forwarded
// (IPv4) or at all (IPv6); the script's hook must come first to drop
// anything.
#include "traffic_test.h"

#include <algorithm>
#include <ctime>

using namespace appliance;
using namespace firewall;
using namespace traffic;

namespace {

constexpr char kLanHost[] = "192.0.2.10";
constexpr char kDeviceWan[] = "203.0.113.1";

// clang-format off
const Direction kLanToWan = {"lan-to-wan", Family::kIpv4, "br-lan", "lan", "wan", "203.0.113.2",
                             nullptr, kDeviceWan};
const Direction kWanToLan = {"wan-to-lan", Family::kIpv4, "wan", "wan", "lan", kDeviceWan,
                             "203.0.113.3", "203.0.113.3"};
const Direction kLanToWan6 = {"lan-to-wan-ipv6", Family::kIpv6, "br-lan", "lan", "wan",
                              "2001:db8:ffff::2", nullptr, "2001:db8:0:1::10"};
const Direction kWanToLan6 = {"wan-to-lan-ipv6", Family::kIpv6, "wan", "wan", "lan",
                              "2001:db8:0:1::10", "2001:db8:ffff::3", "2001:db8:ffff::3"};
// clang-format on

bool Inbound(const Direction &d) { return std::string(d.iface) == "wan"; }

class RouterTest : public TrafficTest {
protected:
    RouterTest() : TrafficTest({&kLanToWan, &kWanToLan, &kLanToWan6, &kWanToLan6}, kLanHost) {}

    void SetUp() override
    {
        TrafficTest::SetUp();
        ForwardPath({{"-i", "br-lan", "-o", "wan"},
                     {"-i", "wan", "-o", "br-lan", "-m", "conntrack", "--ctstate", "DNAT"}});
        MustRun({"ip6tables", "-w", "-A", "FORWARD", "-i", "wan", "-o", "br-lan", "-j", "ACCEPT"});
        // Port forwards of the probed protocols the factory ones leave out.
        for (const char *proto : {"gre", "ah", "tcp"}) {
            std::vector<std::string> rule = {"iptables", "-w",         "-t", "nat",
                                             "-A",       "PREROUTING", "-i", "wan",
                                             "-d",       kDeviceWan,   "-p", proto};
            if (std::string(proto) == "tcp")
                rule.insert(rule.end(), {"--dport", "443"});
            rule.insert(rule.end(), {"-j", "DNAT", "--to-destination", kLanHost});
            MustRun(rule);
        }
    }

    const SwitchSet &For(const Direction &d, const SwitchSet &lan, const SwitchSet &wan) const
    {
        return Inbound(d) ? wan : lan;
    }

    // What the counters query says the probes' first packets met, with the
    // switches lan and wan applied at applied_after or later: on every
    // direction's interface and family, a switch that is off blocked every
    // flow of its and admitted none, one that is on admitted every flow of
    // its and blocked none; any other interface saw nothing. At least, not
    // exactly: a TCP flow may try again, and a late packet of an earlier
    // test's TCP connection, whose entry the flush removed, is a new one.
    void ExpectCounts(const SwitchSet &lan, const SwitchSet &wan, std::time_t applied_after)
    {
        const TAVO::Answer a = Call(kCountersApi, "get");
        ASSERT_EQ(0, a.error_code) << Encode(a);
        ASSERT_TRUE(a.data["applied_at"].isInt64()) << Encode(a);
        EXPECT_LE(applied_after, a.data["applied_at"].asInt64());
        EXPECT_GE(std::time(nullptr), a.data["applied_at"].asInt64());
        std::map<std::string, Json::Value> seen;
        for (const Json::Value &iface : a.data["interfaces"])
            seen[iface["id"].asString()] = iface;
        const char *const names[] = {"pptp", "ipsec", "l2tp"};
        for (const Direction *d : directions()) {
            const char *family = d->family == Family::kIpv6 ? "ipv6" : "ipv4";
            for (const int s : {kPptp, kIpsec, kL2tp}) {
                const auto flows = static_cast<Json::UInt64>(std::count_if(
                    kProtos.begin(), kProtos.end(), [&](const Proto &p) { return p.sw == s; }));
                const Json::Value &n = seen[d->iface][names[s]][family];
                const Json::UInt64 blocked = n["blocked"].asUInt64();
                const Json::UInt64 admitted = n["admitted"].asUInt64();
                if (For(*d, lan, wan).on[s]) {
                    EXPECT_EQ(0u, blocked) << d->name << " " << names[s];
                    EXPECT_LE(flows, admitted) << d->name << " " << names[s];
                } else {
                    EXPECT_LE(flows, blocked) << d->name << " " << names[s];
                    EXPECT_EQ(0u, admitted) << d->name << " " << names[s];
                }
            }
        }
        for (auto &other : seen) {
            if (other.first == "br-lan" || other.first == "wan")
                continue;
            for (const char *sw : names) {
                for (const char *family : {"ipv4", "ipv6"}) {
                    EXPECT_EQ(0u, other.second[sw][family]["blocked"].asUInt64()) << other.first;
                    EXPECT_EQ(0u, other.second[sw][family]["admitted"].asUInt64()) << other.first;
                }
            }
        }
    }
};

struct SwitchCase {
    const char *name;
    SwitchSet lan; // br-lan
    SwitchSet wan;
};

// Each switch on and off on each interface, the other interface differing,
// so that replies also enter where the switch is off.
// clang-format off
const SwitchCase kSwitchCases[] = {
    {"LanAllOnWanAllOff", {{true, true, true}}, {{false, false, false}}},
    {"LanAllOffWanAllOn", {{false, false, false}}, {{true, true, true}}},
    {"LanPptpWanIpsec", {{true, false, false}}, {{false, true, false}}},
    {"LanIpsecWanL2tp", {{false, true, false}}, {{false, false, true}}},
    {"LanL2tpWanPptp", {{false, false, true}}, {{true, false, false}}},
};
// clang-format on

void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class SwitchTest : public RouterTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, NewConnectionsPassExactlyWhenTheirSwitchIsOnAndAreCounted)
{
    const SwitchCase &c = GetParam();
    std::string why;
    if ((c.lan.on[kPptp] || c.wan.on[kPptp]) && !PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    const std::time_t applied_after = std::time(nullptr);
    SetSwitches("br-lan", c.lan);
    SetSwitches("wan", c.wan);
    // Each probe below is a new connection, whatever earlier tests left.
    MustRun({"conntrack", "-F"});

    auto expect = [&](const Direction &d, const Proto &p) {
        return For(d, c.lan, c.wan).Passes(p);
    };
    Clients clients(this);
    Check(clients.Probe("first", expect), "first", expect);
    // The counters of the switches count what passed and what did not.
    ExpectCounts(c.lan, c.wan, applied_after);

    // With PPTP on, the control connection carries the helper in IPv4; IPv6
    // has none.
    for (const Direction *d : directions()) {
        const std::string entry = ControlConnection(d->family, ClientAddress(*d, lan_host()));
        if (!For(*d, c.lan, c.wan).on[kPptp]) {
            EXPECT_EQ("", entry) << d->name;
            continue;
        }
        EXPECT_NE("", entry) << d->name;
        EXPECT_EQ(d->family == Family::kIpv4, entry.find("helper=pptp") != std::string::npos)
            << d->name << ": " << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         CaseName<SwitchCase>);

// Without any settings files every switch is off, on every interface.
TEST_F(RouterTest, NoSettingsDropEveryVpnProtocol)
{
    const CommandResult r = RunScript({"restart"});
    ASSERT_EQ(0, r.status) << r.err;
    auto expect = [](const Direction &, const Proto &p) { return p.sw == kNone; };
    Clients clients(this);
    Check(clients.Probe("first", expect), "first", expect);
}

// Switching off stops the flows of that switch that were already passing on
// that interface, in both families, and only those: established flows, which
// the drop of new connections alone would let through.
TEST_F(RouterTest, SwitchingOffStopsFlowsAlreadyPassing)
{
    std::string why;
    if (!PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    const SwitchSet all_on = {{true, true, true}};
    SetSwitches("br-lan", all_on);
    SetSwitches("wan", all_on);
    MustRun({"conntrack", "-F"});
    Clients clients(this);
    auto everything = [](const Direction &, const Proto &) { return true; };
    Check(clients.Probe("up", everything), "up", everything);

    // A run that changes nothing keeps every flow.
    ASSERT_EQ(0, RunScript({"restart"}).status);
    Check(clients.Probe("unchanged", everything), "unchanged", everything);

    SwitchSet lan = {{true, false, true}};
    SetSwitches("br-lan", lan);
    auto after_ipsec_off = [&](const Direction &d, const Proto &p) {
        return Inbound(d) || lan.Passes(p);
    };
    Check(clients.Probe("ipsec-off", after_ipsec_off), "ipsec-off", after_ipsec_off);

    lan = {{false, false, false}};
    SetSwitches("br-lan", lan);
    auto after_all_off = [&](const Direction &d, const Proto &p) {
        return Inbound(d) || lan.Passes(p);
    };
    Check(clients.Probe("all-off", after_all_off), "all-off", after_all_off);

    // Inbound flows are wan's.
    const SwitchSet wan = {{false, true, false}};
    SetSwitches("wan", wan);
    auto after_wan_off = [&](const Direction &d, const Proto &p) {
        return (Inbound(d) ? wan : lan).Passes(p);
    };
    Check(clients.Probe("wan-off", after_wan_off), "wan-off", after_wan_off);
}

// A PPTP call through the appliance, placed from either side, in either
// family; switching PPTP off where the call entered ends it. In IPv4 the
// helper follows the control connection, expects the call's GRE, keyed by
// the call IDs that NAT rewrites, and lets it through both ways; the GRE
// carries its control connection's mark, and the switch of the other
// interface plays no part. IPv6 has no pptp helper: the GRE of each
// direction is a connection of its own, entering where its sender is, so
// the call needs PPTP on at both interfaces; the client's GRE carries the
// mark of the interface the call entered on.
TEST_F(RouterTest, PptpCallEndsWhenItsSwitchGoesOff)
{
    std::string why;
    if (!PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    const SwitchSet on = {{true, false, false}};
    const SwitchSet off = {{false, false, false}};
    for (const Direction *d : directions()) {
        SCOPED_TRACE(d->name);
        const bool v4 = d->family == Family::kIpv4;
        SetSwitches("br-lan", !v4 || !Inbound(*d) ? on : off);
        SetSwitches("wan", !v4 || Inbound(*d) ? on : off);
        MustRun({"conntrack", "-F"});
        // The client's call ID is 0x1234, the server's 0x2222.
        const std::string gre = v4 ? "srckey=0x1234 dstkey=0x2222 " : "srckey=0x0 dstkey=0x2222 ";
        CallThenCut(*d, gre, Mark(d->iface, kPptp), [&] { SetSwitches(d->iface, off); });
    }
}

} // namespace
