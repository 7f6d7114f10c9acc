// Real traffic through the appliance, with the switches set through the API
// and applied by the module running the real firewall-security script.
//
// Every protocol of the three switches, and TCP 443 as traffic no switch
// governs, is probed in both directions at once:
//   LAN -> WAN  from the LAN host (192.0.2.10) to the WAN host (203.0.113.2),
//               entering on br-lan and masqueraded;
//   WAN -> LAN  from a second address of the WAN host (203.0.113.3) to the
//               appliance's WAN address, entering on wan and forwarded by a
//               port-forward of that protocol to the LAN host.
// The second WAN address keeps the two directions apart: a protocol without
// ports is tracked by its addresses alone, and a probe from 203.0.113.2 to
// the appliance would be a reply of the masqueraded LAN -> WAN flow.
//
// The appliance's own forward path stands in front: policy DROP, accepting
// established traffic, LAN -> WAN and port-forwarded connections; the
// script's hook must come first to drop anything.
#include "firewall_test.h"

#include <map>
#include <memory>

using namespace appliance;
using namespace firewall;

namespace {

// Nothing arriving within this long counts as dropped.
constexpr auto kQuiet = std::chrono::milliseconds(1000);
// What is expected to arrive gets this long.
constexpr auto kSlack = std::chrono::milliseconds(5000);

constexpr char kLanHost[] = "192.0.2.10";
constexpr char kWanHost[] = "203.0.113.2";
constexpr char kWanClient[] = "203.0.113.3";
constexpr char kDeviceWan[] = "203.0.113.1";

enum Switch { kNone = -1, kPptp = 0, kIpsec = 1, kL2tp = 2 };

struct Proto {
    const char *name;
    const char *proto; // vpnprobe's name
    const char *port;
    Switch sw;
};

// clang-format off
const Proto kProtos[] = {
    {"pptp-tcp1723", "tcp", "1723", kPptp}, {"pptp-gre", "gre", "0", kPptp},
    {"ipsec-udp500", "udp", "500", kIpsec}, {"ipsec-udp4500", "udp", "4500", kIpsec},
    {"ipsec-esp", "esp", "0", kIpsec},      {"ipsec-ah", "ah", "0", kIpsec},
    {"l2tp-udp1701", "udp", "1701", kL2tp}, {"other-tcp443", "tcp", "443", kNone},
};
// clang-format on

struct Direction {
    const char *name;
    const char *iface;  // where its connections enter the appliance
    const char *client; // host of the client
    const char *server; // host of the server
    const char *dest;   // address the client sends to
    const char *bind;   // client's source address, or nullptr
    const char *seen;   // source the server sees
};

const Direction kLanToWan = {"lan-to-wan", "br-lan", "lan", "wan", kWanHost, nullptr, kDeviceWan};
const Direction kWanToLan = {"wan-to-lan", "wan", "wan", "lan", kDeviceWan, kWanClient, kWanClient};
const Direction *const kDirections[] = {&kLanToWan, &kWanToLan};

struct Switches {
    bool on[3];
    bool Passes(const Proto &p) const { return p.sw == kNone || on[p.sw]; }
};

struct Outcome {
    bool delivered = false;
    bool replied = false;
    std::string seen; // the server's line
};

std::string Describe(bool delivered) { return delivered ? "delivered" : "dropped"; }

class TrafficTest : public FirewallTest {
protected:
    void SetUp() override
    {
        FirewallTest::SetUp();
        MustRun({"conntrack", "-F"});
        // The appliance's own forward path.
        MustRun({"iptables", "-w", "-F", "FORWARD"});
        MustRun({"iptables", "-w", "-P", "FORWARD", "DROP"});
        MustRun({"iptables", "-w", "-A", "FORWARD", "-m", "conntrack", "--ctstate",
                 "RELATED,ESTABLISHED", "-j", "ACCEPT"});
        MustRun({"iptables", "-w", "-A", "FORWARD", "-i", "br-lan", "-o", "wan", "-j", "ACCEPT"});
        MustRun({"iptables", "-w", "-A", "FORWARD", "-i", "wan", "-o", "br-lan", "-m", "conntrack",
                 "--ctstate", "DNAT", "-j", "ACCEPT"});
        // Port forwards of every probed protocol to the LAN host.
        for (const auto &p : kProtos) {
            std::vector<std::string> rule = {"iptables", "-w",         "-t", "nat",
                                             "-A",       "PREROUTING", "-i", "wan",
                                             "-d",       kDeviceWan,   "-p", p.proto};
            if (std::string(p.port) != "0")
                rule.insert(rule.end(), {"--dport", p.port});
            rule.insert(rule.end(), {"-j", "DNAT", "--to-destination", kLanHost});
            MustRun(rule);
        }
        MustRun(
            {"ip", "-n", "wan", "addr", "replace", std::string(kWanClient) + "/24", "dev", "eth0"});
    }

    // A server for every direction and protocol, kept for the whole test.
    void StartServers()
    {
        if (!servers_.empty())
            return;
        const auto deadline = Clock::now() + kSlack;
        for (const Direction *d : kDirections) {
            for (const auto &p : kProtos) {
                auto server =
                    std::make_unique<Peer>(ProbeCommand(d->server, {"serve", p.proto, p.port}));
                EXPECT_TRUE(server->ExpectWord("ready", deadline)) << d->name << " " << p.name;
                servers_[Key(*d, p)] = std::move(server);
            }
        }
    }

    void TearDown() override
    {
        servers_.clear();
        FirewallTest::TearDown();
        RunCommand({"iptables", "-w", "-F", "FORWARD"});
        RunCommand({"iptables", "-w", "-P", "FORWARD", "ACCEPT"});
    }

    // How long a client waits for its reply: any probe's, until the next
    // command cuts it short.
    static std::string WaitArg()
    {
        return std::to_string(std::chrono::milliseconds(kSlack).count());
    }

    static std::string Key(const Direction &d, const Proto &p)
    {
        return std::string(d.name) + " " + p.name;
    }

    void SetSwitches(const char *iface, const Switches &s)
    {
        const TAVO::Answer a = Set(iface, s.on[kPptp], s.on[kIpsec], s.on[kL2tp]);
        ASSERT_EQ(0, a.error_code) << iface << ": " << Encode(a);
    }

    // One client per direction and protocol, each keeping its connection
    // across probes.
    class Clients {
    public:
        explicit Clients(TrafficTest *test) : test_(test)
        {
            test_->StartServers();
            const auto deadline = Clock::now() + kSlack;
            for (const Direction *d : kDirections) {
                for (const auto &p : kProtos) {
                    std::vector<std::string> args = {"client", p.proto, d->dest, p.port};
                    if (d->bind != nullptr)
                        args.insert(args.end(), {"--bind", d->bind});
                    args.insert(args.end(), {"--wait", WaitArg()});
                    auto client = std::make_unique<Peer>(ProbeCommand(d->client, args));
                    EXPECT_TRUE(client->ExpectWord("ready", deadline)) << Key(*d, p);
                    clients_[Key(*d, p)] = std::move(client);
                }
            }
        }

        // Sends one probe on every flow. expect(direction, proto) says
        // whether it should arrive; that decides only how long to wait.
        template <class Expect>
        std::map<std::string, Outcome> Probe(const std::string &token, Expect expect)
        {
            const auto sent = Clock::now();
            for (auto &c : clients_)
                c.second->Send("send " + token);
            std::map<std::string, Outcome> outcomes;
            for (const Direction *d : kDirections) {
                for (const auto &p : kProtos) {
                    const std::string key = Key(*d, p);
                    Outcome &o = outcomes[key];
                    const auto deadline = sent + (expect(*d, p) ? kSlack : kQuiet);
                    o.delivered = test_->servers_[key]->ExpectWord(token, deadline, &o.seen);
                    std::string answer;
                    o.replied = clients_[key]->ExpectWord(token, deadline, &answer) &&
                                answer == "reply " + token;
                }
            }
            return outcomes;
        }

    private:
        TrafficTest *test_;
        std::map<std::string, std::unique_ptr<Peer>> clients_;
    };

    // Every flow delivered, and answered, exactly when expect says so; the
    // server sees the source that NAT leaves.
    template <class Expect>
    static void Check(const std::map<std::string, Outcome> &outcomes, const std::string &token,
                      Expect expect)
    {
        for (const Direction *d : kDirections) {
            for (const auto &p : kProtos) {
                const std::string key = Key(*d, p);
                const Outcome &o = outcomes.at(key);
                const bool want = expect(*d, p);
                EXPECT_EQ(Describe(want), Describe(o.delivered)) << key;
                EXPECT_EQ(want, o.replied)
                    << key << ": the reply " << (o.replied ? "came" : "did not come");
                if (o.delivered) {
                    EXPECT_EQ("got " + std::string(d->seen) + " " + token, o.seen) << key;
                }
            }
        }
    }

    // The conntrack entry whose line has part, of the given protocol.
    static std::string Entry(const std::string &proto, const std::string &part)
    {
        const CommandResult r = RunCommand({"conntrack", "-L", "-p", proto});
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            if (end == std::string::npos)
                end = r.out.size();
            const std::string line = r.out.substr(start, end - start);
            if (line.find(part) != std::string::npos)
                return line;
            start = end + 1;
        }
        return "";
    }

    // The connection mark the script gives what a switch admits on iface.
    static std::string Mark(const std::string &iface, Switch sw)
    {
        const int index = std::stoi(ReadFile("/sys/class/net/" + iface + "/ifindex"));
        return "mark=" + std::to_string((index * 4 + sw + 1) * 65536) + " ";
    }

    // The conntrack entry of the direction's TCP 1723 connection.
    static std::string ControlConnection(const Direction &d)
    {
        const CommandResult r = RunCommand({"conntrack", "-L", "-p", "tcp", "--dport", "1723"});
        const std::string src = std::string("src=") + (d.bind != nullptr ? d.bind : kLanHost) + " ";
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            if (end == std::string::npos)
                end = r.out.size();
            const std::string line = r.out.substr(start, end - start);
            // The first src= is the original direction's.
            if (line.find("src=") != std::string::npos && line.find("src=") == line.find(src))
                return line;
            start = end + 1;
        }
        return "";
    }

    std::map<std::string, std::unique_ptr<Peer>> servers_;
};

struct SwitchCase {
    const char *name;
    Switches lan; // br-lan
    Switches wan;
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

class SwitchTest : public TrafficTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, NewConnectionsPassExactlyWhenTheirSwitchIsOn)
{
    const SwitchCase &c = GetParam();
    std::string why;
    if ((c.lan.on[kPptp] || c.wan.on[kPptp]) && !PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    SetSwitches("br-lan", c.lan);
    SetSwitches("wan", c.wan);
    // Each probe below is a new connection, whatever earlier tests left.
    MustRun({"conntrack", "-F"});

    auto expect = [&](const Direction &d, const Proto &p) {
        return (&d == &kLanToWan ? c.lan : c.wan).Passes(p);
    };
    Clients clients(this);
    Check(clients.Probe("first", expect), "first", expect);

    // With PPTP on, the control connection carries the helper.
    for (const Direction *d : kDirections) {
        const Switches &s = d == &kLanToWan ? c.lan : c.wan;
        const std::string entry = ControlConnection(*d);
        if (s.on[kPptp]) {
            EXPECT_NE(std::string::npos, entry.find("helper=pptp")) << d->name << ": " << entry;
        } else {
            EXPECT_EQ("", entry) << d->name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         CaseName<SwitchCase>);

// Without any settings files every switch is off, on every interface.
TEST_F(TrafficTest, NoSettingsDropEveryVpnProtocol)
{
    const CommandResult r = RunScript({"restart"});
    ASSERT_EQ(0, r.status) << r.err;
    auto expect = [](const Direction &, const Proto &p) { return p.sw == kNone; };
    Clients clients(this);
    Check(clients.Probe("first", expect), "first", expect);
}

// Switching off stops the flows of that switch that were already passing on
// that interface, and only those: established flows, which the drop of new
// connections alone would let through.
TEST_F(TrafficTest, SwitchingOffStopsFlowsAlreadyPassing)
{
    std::string why;
    if (!PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    const Switches all_on = {{true, true, true}};
    SetSwitches("br-lan", all_on);
    SetSwitches("wan", all_on);
    MustRun({"conntrack", "-F"});
    Clients clients(this);
    auto everything = [](const Direction &, const Proto &) { return true; };
    Check(clients.Probe("up", everything), "up", everything);

    // A run that changes nothing keeps every flow.
    ASSERT_EQ(0, RunScript({"restart"}).status);
    Check(clients.Probe("unchanged", everything), "unchanged", everything);

    Switches lan = {{true, false, true}};
    SetSwitches("br-lan", lan);
    auto after_ipsec_off = [&](const Direction &d, const Proto &p) {
        return &d == &kWanToLan || lan.Passes(p);
    };
    Check(clients.Probe("ipsec-off", after_ipsec_off), "ipsec-off", after_ipsec_off);

    lan = {{false, false, false}};
    SetSwitches("br-lan", lan);
    auto after_all_off = [&](const Direction &d, const Proto &p) {
        return &d == &kWanToLan || lan.Passes(p);
    };
    Check(clients.Probe("all-off", after_all_off), "all-off", after_all_off);
}

// A PPTP call through the appliance, placed from either side. With PPTP on
// the helper follows the control connection, expects the call's GRE, keyed
// by the call IDs that NAT rewrites, and lets it through both ways; the
// call's GRE carries its control connection's mark, so switching PPTP off
// ends the call as well.
TEST_F(TrafficTest, PptpCallFollowsItsControlConnection)
{
    std::string why;
    if (!PptpHelperAvailable(&why))
        GTEST_SKIP() << why;
    for (const Direction *d : kDirections) {
        SCOPED_TRACE(d->name);
        const Switches on = {{true, false, false}};
        const Switches off = {{false, false, false}};
        SetSwitches("br-lan", d == &kLanToWan ? on : off);
        SetSwitches("wan", d == &kWanToLan ? on : off);
        MustRun({"conntrack", "-F"});

        Peer server(ProbeCommand(d->server, {"serve", "pptp", "1723"}));
        std::vector<std::string> args = {"client", "pptp", d->dest, "1723", "--wait", WaitArg()};
        if (d->bind != nullptr)
            args.insert(args.end(), {"--bind", d->bind});
        Peer client(ProbeCommand(d->client, args));
        const auto ready = Clock::now() + kSlack;
        ASSERT_TRUE(server.ExpectWord("ready", ready));
        ASSERT_TRUE(client.ExpectWord("ready", ready));

        client.Send("send up");
        auto sent = Clock::now();
        std::string line;
        EXPECT_TRUE(server.ExpectWord("up", sent + kSlack, &line));
        EXPECT_EQ("got " + std::string(d->seen) + " up", line);
        ASSERT_TRUE(client.ExpectWord("up", sent + kSlack, &line));
        EXPECT_EQ("reply up", line);

        // The call's GRE, keyed client 0x1234 -> server 0x2222.
        const std::string gre = Entry("gre", "srckey=0x1234 dstkey=0x2222 ");
        EXPECT_NE(std::string::npos, gre.find(Mark(d->iface, kPptp))) << gre;

        SetSwitches(d->iface, off);
        client.Send("send down");
        sent = Clock::now();
        EXPECT_FALSE(server.ExpectWord("down", sent + kQuiet, &line)) << line;
        const bool answered = client.ExpectWord("down", sent + kQuiet, &line);
        EXPECT_FALSE(answered && line == "reply down") << line;
    }
}

} // namespace
