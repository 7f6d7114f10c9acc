/*
 * Runs the probe programs on the hosts of each direction and reads conntrack for what the
 * appliance recorded of their flows. SetUp empties the connection table and adds the extra source
 * addresses; constructing Clients then starts the servers and, once they have been awaited, the
 * clients. Both ends are stored under the same Key, which is how a probe is matched to its server.
 * CallThenCut starts a pair of its own on TCP 1723, so it cannot share a test with Clients, whose
 * servers already listen there.
 */
#include "traffic_test.h"

#include "text.h"

using namespace appliance;
using firewall::Clock;
using firewall::Family;
using firewall::Peer;
using firewall::ProbeCommand;
using testsupport::Lines;

namespace traffic {

// clang-format off
const std::vector<Proto> kProtos = {
    {"pptp-tcp1723", "tcp", "1723", kPptp}, {"pptp-gre", "gre", "0", kPptp},
    {"ipsec-udp500", "udp", "500", kIpsec}, {"ipsec-udp4500", "udp", "4500", kIpsec},
    {"ipsec-esp", "esp", "0", kIpsec},      {"ipsec-ah", "ah", "0", kIpsec},
    {"l2tp-udp1701", "udp", "1701", kL2tp}, {"other-tcp443", "tcp", "443", kNone},
};
// clang-format on

namespace {

// The exit status is not looked at, so a listing that fails without output reads as an empty
// table.
std::vector<std::string> Conntrack(Family family, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"conntrack", "-L", "-f",
                                     family == Family::kIpv6 ? "ipv6" : "ipv4"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Lines(RunCommand(argv).out);
}

} // namespace

std::string Describe(bool delivered) { return delivered ? "delivered" : "dropped"; }

std::string ClientAddress(const Direction &d, const char *lan_host)
{
    if (d.bind != nullptr)
        return d.bind;
    return d.family == Family::kIpv6 ? d.seen : lan_host;
}

// Returns the first match, or an empty string, in which a later search for a mark also fails.
std::string Entry(Family family, const std::string &proto, const std::string &part)
{
    for (const std::string &line : Conntrack(family, {"-p", proto})) {
        if (line.find(part) != std::string::npos)
            return line;
    }
    return "";
}

std::string Mark(const std::string &iface, Switch sw)
{
    const int index = std::stoi(ReadFile("/sys/class/net/" + iface + "/ifindex"));
    // Each interface gets its own group of four values: with ifindex 3, kPptp gives 13 * 65536 =
    // 851968 and kL2tp 15 * 65536, while ifindex 4 starts at 17. The trailing space keeps one mark
    // from matching the beginning of a longer number.
    return "mark=" + std::to_string((index * 4 + sw + 1) * 65536) + " ";
}

std::string ControlConnection(Family family, const std::string &source)
{
    const std::string src = "src=" + source + " ";
    // A line with no src= at all must be ruled out first, because both searches would then return
    // npos and compare equal.
    for (const std::string &line : Conntrack(family, {"-p", "tcp", "--dport", "1723"})) {
        // The first src= is the original direction's.
        if (line.find("src=") != std::string::npos && line.find("src=") == line.find(src))
            return line;
    }
    return "";
}

void TrafficTest::SetUp()
{
    FirewallTest::SetUp();
    MustRun({"conntrack", "-F"});
    // The second addresses some directions' clients send from, never a
    // source of the host's own choosing: the servers there answer from the
    // first (in IPv4, secondary addresses are not chosen; in IPv6,
    // deprecated ones are not).
    for (const Direction *d : directions_) {
        if (d->bind == nullptr)
            continue;
        const bool v6 = d->family == Family::kIpv6;
        // With replace, an address left by an earlier test is no error.
        std::vector<std::string> argv = {
            "ip",  "-n",  d->client, "addr", "replace", std::string(d->bind) + (v6 ? "/64" : "/24"),
            "dev", "eth0"};
        // With nodad the address is usable at once, without waiting for duplicate address
        // detection.
        if (v6)
            argv.insert(argv.end(), {"nodad", "preferred_lft", "0"});
        MustRun(argv);
    }
}

void TrafficTest::TearDown()
{
    servers_.clear();
    FirewallTest::TearDown();
    // The DROP policy set by ForwardPath would outlast the test. Results are ignored here, so one
    // failing command does not keep the others from running.
    for (const char *tool : {"iptables", "ip6tables"}) {
        RunCommand({tool, "-w", "-F", "FORWARD"});
        RunCommand({tool, "-w", "-P", "FORWARD", "ACCEPT"});
    }
}

// The flush removes every rule in FORWARD, so call this before the switches are applied.
void TrafficTest::ForwardPath(const std::vector<std::vector<std::string>> &accept)
{
    for (const char *tool : {"iptables", "ip6tables"}) {
        MustRun({tool, "-w", "-F", "FORWARD"});
        MustRun({tool, "-w", "-P", "FORWARD", "DROP"});
        MustRun({tool, "-w", "-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED",
                 "-j", "ACCEPT"});
        for (const auto &rule : accept) {
            std::vector<std::string> argv = {tool, "-w", "-A", "FORWARD"};
            argv.insert(argv.end(), rule.begin(), rule.end());
            argv.insert(argv.end(), {"-j", "ACCEPT"});
            MustRun(argv);
        }
    }
}

void TrafficTest::SetSwitches(const char *iface, const SwitchSet &s)
{
    const TAVO::Answer a = Set(iface, s.on[kPptp], s.on[kIpsec], s.on[kL2tp]);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(0, a.error_code) << iface << ": " << Encode(a);
}

std::string TrafficTest::WaitArg()
{
    // Matches the time the test allows an expected reply; vpnprobe's default of 1000 ms would give
    // up earlier.
    return std::to_string(std::chrono::milliseconds(kSlack).count());
}

std::string TrafficTest::Key(const Direction &d, const Proto &p)
{
    return std::string(d.name) + " " + p.name;
}

std::vector<std::string> TrafficTest::ClientArgs(const Direction &d, const char *proto,
                                                 const char *port) const
{
    // The port stays in place even for protocols that ignore it, since vpnprobe reads options only
    // after it.
    std::vector<std::string> args = {"client", proto, d.dest, port, "--wait", WaitArg()};
    if (d.bind != nullptr)
        args.insert(args.end(), {"--bind", d.bind});
    return ProbeCommand(d.client, args);
}

std::vector<std::string> TrafficTest::ServerArgs(const Direction &d, const char *proto,
                                                 const char *port)
{
    std::vector<std::string> args = {"serve", proto, port};
    if (d.family == Family::kIpv6)
        args.push_back("--ipv6");
    return ProbeCommand(d.server, args);
}

void TrafficTest::StartServers()
{
    // A second Clients in the same test reuses the running servers.
    if (!servers_.empty())
        return;
    // One deadline covers all servers together, not each in turn.
    const auto deadline = Clock::now() + kSlack;
    for (const Direction *d : directions_) {
        for (const auto &p : kProtos) {
            auto server = std::make_unique<Peer>(ServerArgs(*d, p.proto, p.port));
            EXPECT_TRUE(server->ExpectWord("ready", deadline)) << Key(*d, p);
            // Stored even when "ready" did not come, so that Probe finds a server under every key.
            servers_[Key(*d, p)] = std::move(server);
        }
    }
}

void TrafficTest::CallThenCut(const Direction &d, const std::string &gre, const std::string &mark,
                              const std::function<void()> &switch_off)
{
    Peer server(ServerArgs(d, "pptp", "1723"));
    Peer client(ClientArgs(d, "pptp", "1723"));
    const auto ready = Clock::now() + kSlack;
    ASSERT_TRUE(server.ExpectWord("ready", ready));
    ASSERT_TRUE(client.ExpectWord("ready", ready));

    // The first send also opens the control connection and places the call.
    client.Send("send up");
    auto sent = Clock::now();
    std::string line;
    EXPECT_TRUE(server.ExpectWord("up", sent + kSlack, &line));
    EXPECT_EQ("got " + std::string(d.seen) + " up", line);
    // Without a working call the cut below would prove nothing, so the test stops here.
    ASSERT_TRUE(client.ExpectWord("up", sent + kSlack, &line));
    EXPECT_EQ("reply up", line);
    const std::string entry = Entry(d.family, "gre", gre);
    EXPECT_NE(std::string::npos, entry.find(mark)) << entry;

    switch_off();
    client.Send("send down");
    // Timed again after the switch, so that the time it took to apply is not taken from the quiet
    // period.
    sent = Clock::now();
    EXPECT_FALSE(server.ExpectWord("down", sent + kQuiet, &line)) << line;
    const bool answered = client.ExpectWord("down", sent + kQuiet, &line);
    // A "noreply down" line also satisfies ExpectWord, so only an actual reply counts as a
    // failure.
    EXPECT_FALSE(answered && line == "reply down") << line;
}

TrafficTest::Clients::Clients(TrafficTest *test) : test_(test)
{
    test_->StartServers();
    const auto deadline = Clock::now() + kSlack;
    for (const Direction *d : test_->directions_) {
        for (const auto &p : kProtos) {
            auto client = std::make_unique<Peer>(test_->ClientArgs(*d, p.proto, p.port));
            EXPECT_TRUE(client->ExpectWord("ready", deadline)) << Key(*d, p);
            clients_[Key(*d, p)] = std::move(client);
        }
    }
}

} // namespace traffic
