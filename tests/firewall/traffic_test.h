// Real traffic through the appliance, with the switches set through the API
// and applied by the module running the real firewall-security script.
//
// Every protocol of the three switches, and TCP 443 as traffic no switch
// governs, is probed on every flow of the appliance's role at once: from
// the LAN host to the WAN host and back the other way, in IPv4 and in IPv6,
// each protocol a flow of its own (one vpnprobe client and one server). A
// direction's client keeps its connection across probes, so that a later
// probe is the same connection to the firewall.
#ifndef TESTS_FIREWALL_TRAFFIC_TEST_H
#define TESTS_FIREWALL_TRAFFIC_TEST_H

#include "firewall_test.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace traffic {

// Nothing arriving within this long counts as dropped.
constexpr auto kQuiet = std::chrono::milliseconds(1000);
// What is expected to arrive gets this long.
constexpr auto kSlack = std::chrono::milliseconds(5000);

enum Switch { kNone = -1, kPptp = 0, kIpsec = 1, kL2tp = 2 };

struct Proto {
    const char *name;
    const char *proto; // vpnprobe's name
    const char *port;
    Switch sw;
};

extern const std::vector<Proto> kProtos;

struct Direction {
    const char *name;
    firewall::Family family;
    const char *iface;  // where its connections enter the appliance
    const char *client; // host of the client
    const char *server; // host of the server
    const char *dest;   // address the client sends to
    const char *bind;   // client's source address, or nullptr
    const char *seen;   // source the server sees
};

using Directions = std::vector<const Direction *>;

struct SwitchSet {
    bool on[3];
    bool Passes(const Proto &p) const { return p.sw == kNone || on[p.sw]; }
};

struct Outcome {
    bool delivered = false;
    bool replied = false;
    std::string seen; // the server's line
};

// The source address the client of d sends from.
std::string ClientAddress(const Direction &d, const char *lan_host);
// The conntrack entry of family whose line has part, of the given protocol.
std::string Entry(firewall::Family family, const std::string &proto, const std::string &part);
// The connection mark the script gives what a switch admits on iface.
std::string Mark(const std::string &iface, Switch sw);
// The conntrack entry of the TCP 1723 connection from source, if any.
std::string ControlConnection(firewall::Family family, const std::string &source);

class TrafficTest : public firewall::FirewallTest {
protected:
    // directions: every flow of the role; lan_host: the LAN host's IPv4
    // address, the source of flows with no bind.
    TrafficTest(Directions directions, const char *lan_host)
        : directions_(std::move(directions)), lan_host_(lan_host)
    {
    }

    void SetUp() override;
    void TearDown() override;

    // The appliance's own forward path in front of the script's hook: policy
    // DROP, accepting established traffic and what accept lists (iptables
    // arguments after -A FORWARD, for both families).
    static void ForwardPath(const std::vector<std::vector<std::string>> &accept);

    void SetSwitches(const char *iface, const SwitchSet &s);

    // How long a client waits for its reply: any probe's, until the next
    // command cuts it short.
    static std::string WaitArg();
    static std::string Key(const Direction &d, const Proto &p);
    std::vector<std::string> ClientArgs(const Direction &d, const char *proto,
                                        const char *port) const;
    static std::vector<std::string> ServerArgs(const Direction &d, const char *proto,
                                               const char *port);
    const Directions &directions() const { return directions_; }
    const char *lan_host() const { return lan_host_; }

    // A PPTP call of d: its client places it with the probe "up", which must
    // come through and back in the call's GRE, whose conntrack line has gre
    // and mark; then switch_off runs, and the probe "down" must not come
    // through.
    void CallThenCut(const Direction &d, const std::string &gre, const std::string &mark,
                     const std::function<void()> &switch_off);

    // One client per direction and protocol.
    class Clients {
    public:
        explicit Clients(TrafficTest *test);
        // Sends one probe on every flow. expect(direction, proto) says
        // whether it should arrive; that decides only how long to wait.
        template <class Expect>
        std::map<std::string, Outcome> Probe(const std::string &token, Expect expect);

    private:
        TrafficTest *test_;
        std::map<std::string, std::unique_ptr<firewall::Peer>> clients_;
    };

    // Every flow delivered, and answered, exactly when expect says so; the
    // server sees the source that NAT leaves.
    template <class Expect>
    void Check(const std::map<std::string, Outcome> &outcomes, const std::string &token,
               Expect expect) const;

private:
    // A server for every direction and protocol, kept for the whole test.
    void StartServers();

    Directions directions_;
    const char *lan_host_;
    std::map<std::string, std::unique_ptr<firewall::Peer>> servers_;
};

std::string Describe(bool delivered);

template <class Expect>
std::map<std::string, Outcome> TrafficTest::Clients::Probe(const std::string &token, Expect expect)
{
    const auto sent = firewall::Clock::now();
    for (auto &c : clients_)
        c.second->Send("send " + token);
    std::map<std::string, Outcome> outcomes;
    for (const Direction *d : test_->directions_) {
        for (const auto &p : kProtos) {
            const std::string key = Key(*d, p);
            Outcome &o = outcomes[key];
            const auto deadline = sent + (expect(*d, p) ? kSlack : kQuiet);
            o.delivered = test_->servers_[key]->ExpectWord(token, deadline, &o.seen);
            std::string answer;
            o.replied =
                clients_[key]->ExpectWord(token, deadline, &answer) && answer == "reply " + token;
        }
    }
    return outcomes;
}

template <class Expect>
void TrafficTest::Check(const std::map<std::string, Outcome> &outcomes, const std::string &token,
                        Expect expect) const
{
    for (const Direction *d : directions_) {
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

} // namespace traffic

#endif // TESTS_FIREWALL_TRAFFIC_TEST_H
