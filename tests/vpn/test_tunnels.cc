// Each switch against the real VPN software of its protocol, on every path
// a tunnel can take through the appliance that the software speaks: while
// the switch is off the tunnel never comes up; while it is on the tunnel
// comes up and carries traffic, and stays up when the other switches go
// off; switching it off cuts the tunnel that is up. The paths of a role run
// in an appliance of that role (see CMakeLists.txt).
#include "vpn_test.h"

#include <algorithm>
#include <ostream>
#include <vector>

using appliance::Exists;
using namespace vpn;

namespace {

struct Protocol {
    const char *name;
    Switch sw;
    bool ipv6; // whether its software speaks IPv6
    std::string (*missing)();
    std::unique_ptr<Tunnel> (*make)(const Path &);
};

// xl2tpd, pptpd and pptp-linux speak IPv4 alone (and the kernel's pptp
// conntrack helper is IPv4's alone).
const Protocol kProtocols[] = {
    {"Ipsec", kIpsec, true, IpsecMissing, MakeIpsec},
    {"L2tp", kL2tp, false, L2tpMissing, MakeL2tp},
    {"Pptp", kPptp, false, PptpMissing, MakePptp},
};

const Path *const kPaths[] = {&kOutbound, &kOutbound6, &kInbound,   &kInbound6,
                              &kBridged,  &kBridged6,  &kBridgedIn, &kBridgedIn6};

const Switches kAllOn = {{true, true, true}};

struct Case {
    const Protocol *protocol;
    const Path *path;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.protocol->name << c.path->name; }

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Protocol &protocol : kProtocols) {
        for (const Path *path : kPaths) {
            if (protocol.ipv6 || !path->ipv6)
                cases.push_back({&protocol, path});
        }
    }
    return cases;
}

std::string Name(const ::testing::TestParamInfo<Case> &info)
{
    return std::string(info.param.protocol->name) + info.param.path->name;
}

class TunnelTest : public firewall::FirewallTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        FirewallTest::SetUp();
        if (HasFatalFailure())
            return;
        const std::string missing = protocol().missing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        // The bridge's ports are the only interfaces with a master.
        const std::string role = Exists("/sys/class/net/wan/master") ? "bridge" : "router";
        ASSERT_EQ(path().role, role) << path().name << " needs an appliance in the " << path().role
                                     << " role (appliance.sh --role " << path().role << ")";
        SetPlatformInfo("support_net_topology=yes\nnet_topology=" + role + "\n");
        appliance::MustRun({"conntrack", "-F"});
        tunnel_ = protocol().make(path());
    }

    void TearDown() override
    {
        tunnel_.reset();
        FirewallTest::TearDown();
    }

    const Protocol &protocol() const { return *GetParam().protocol; }
    const Path &path() const { return *GetParam().path; }

    void SetSwitches(const char *iface, const Switches &s)
    {
        const TAVO::Answer a = Set(iface, s.on[kPptp], s.on[kIpsec], s.on[kL2tp]);
        ASSERT_EQ(0, a.error_code) << iface << ": " << appliance::Encode(a);
    }

    // The tunnel started with every switch of its path on, up and carrying.
    void BringUp()
    {
        SetSwitches(path().via, kAllOn);
        ASSERT_NO_FATAL_FAILURE(tunnel_->Start());
        std::string why;
        ASSERT_TRUE(tunnel_->AwaitUp(&why)) << why;
        ASSERT_TRUE(tunnel_->Carries("up", &why)) << why;
        // Its connections were admitted, and counted so.
        ASSERT_NO_FATAL_FAILURE(ExpectCounted(true));
    }

    // What the counters query says the tunnel's switch did on its path's
    // interface and family since the switches there were last set: the new
    // connections it blocked and admitted.
    void ExpectCounted(bool on)
    {
        const TAVO::Answer a = Call(appliance::kCountersApi, "get");
        ASSERT_EQ(0, a.error_code) << appliance::Encode(a);
        const char *const names[] = {"pptp", "ipsec", "l2tp"};
        Json::Value counts;
        for (const Json::Value &iface : a.data["interfaces"]) {
            if (iface["id"].asString() == path().via)
                counts = iface[names[protocol().sw]][path().ipv6 ? "ipv6" : "ipv4"];
        }
        ASSERT_TRUE(counts.isObject()) << path().via << " not counted: " << appliance::Encode(a);
        const Json::UInt64 blocked = counts["blocked"].asUInt64();
        const Json::UInt64 admitted = counts["admitted"].asUInt64();
        EXPECT_EQ(on ? 0u : 1u, std::min<Json::UInt64>(blocked, 1)) << appliance::Encode(a);
        EXPECT_EQ(on ? 1u : 0u, std::min<Json::UInt64>(admitted, 1)) << appliance::Encode(a);
    }

    std::unique_ptr<Tunnel> tunnel_;
};

// The switch of the interface the tunnel enters on decides: the other side's
// are all on.
TEST_P(TunnelTest, NeverUpWhileItsSwitchIsOff)
{
    SetSwitches(path().via, AllBut(protocol().sw));
    SetSwitches(path().other, kAllOn);
    ASSERT_NO_FATAL_FAILURE(tunnel_->Start());
    std::string why;
    EXPECT_TRUE(tunnel_->StayedDown(&why)) << why;
    // What it tried was blocked, and counted so.
    ExpectCounted(false);
}

// The connections of the tunnel are left as they are, not only let through
// again as new ones.
TEST_P(TunnelTest, StaysUpWhenTheOtherSwitchesGoOff)
{
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const std::set<std::string> before = ConntrackIds(path().source);
    ASSERT_FALSE(before.empty());

    SetSwitches(path().via, Only(protocol().sw));
    std::string why;
    EXPECT_TRUE(tunnel_->Carries("others-off", &why)) << why;
    const std::set<std::string> after = ConntrackIds(path().source);
    for (const std::string &id : before)
        EXPECT_EQ(1u, after.count(id)) << "the tunnel's connection " << id << " was deleted";
}

TEST_P(TunnelTest, CutWhenItsSwitchGoesOff)
{
    ASSERT_NO_FATAL_FAILURE(BringUp());
    SetSwitches(path().via, AllBut(protocol().sw));
    std::string why;
    EXPECT_TRUE(tunnel_->Silent("cut", &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Vpn, TunnelTest, ::testing::ValuesIn(Cases()), Name);

} // namespace
