// PPTP: pptpd on the server (the PAC), pptp-linux on the client (the PNS),
// which opens the control connection and places an outgoing call at once.
// pptpd's pptpctrl starts pppd for the call once it sent the
// Outgoing-Call-Reply; pptp starts its own pppd before it connects. Both
// carry the call's PPP in enhanced GRE, which crosses the appliance as the
// pptp conntrack helper expects it.
#include "vpn_test.h"

namespace vpn {

namespace {

constexpr char kPptpd[] = "/usr/sbin/pptpd";
constexpr char kPptpctrl[] = "/usr/sbin/pptpctrl";
constexpr char kPptpClient[] = "/usr/sbin/pptp";
constexpr char kPppd[] = "/usr/sbin/pppd";

constexpr char kPptpdConf[] = R"(option /run/options
localip 198.51.100.1
remoteip 198.51.100.100-110
)";

class PptpTunnel : public PppTunnel {
public:
    using PppTunnel::PppTunnel;

    void Start() override
    {
        server_.Write("pptpd.conf", kPptpdConf);
        server_.Write("options", "");
        server_.Start({kPptpd, "--fg", "-c", "/run/pptpd.conf", "-p", "/run/pptpd.pid"});
        ASSERT_TRUE(
            Eventually([&] { return Bound(server_.host(), "tcp", 1723); }, Clock::now() + kSlack))
            << Logs();
        client_.Start({kPptpClient, path_.dial, "--nobuffer"});
    }

    // The control connection and the call, at both ends, and the GRE of
    // the call expected by the appliance's helper.
    bool AwaitUp(std::string *why) override
    {
        const auto deadline = Clock::now() + kSlack;
        if (!AwaitCalls(deadline, why))
            return false;
        // The Start-Control-Connection and Outgoing-Call replies.
        for (const char *event : {"Client connection established", "Outgoing call established"}) {
            if (!Eventually([&] { return client_.Logged(event); }, deadline)) {
                *why = std::string("the client did not log: ") + event + "\n" + Logs();
                return false;
            }
        }
        if (!Eventually([&] { return server_.Logged("control connection started"); }, deadline)) {
            *why = "the server did not log the control connection\n" + Logs();
            return false;
        }
        if (!Eventually([&] { return GreExpected(); }, deadline)) {
            *why =
                "no GRE expectation of the call in the appliance's conntrack:\n" + Expectations();
            return false;
        }
        return true;
    }

    bool StayedDown(std::string *why) override
    {
        const bool quiet = Never(
            [&] {
                return server_.Logged("control connection started") || ServerCallStarted() ||
                       GreExpected();
            },
            Clock::now() + kDialQuiet);
        if (quiet && !client_.Logged("Client connection established"))
            return true;
        *why = "the control connection or the call came up\n" + Expectations() + Logs();
        return false;
    }

private:
    // The helper's expectation of the call's GRE, from the control
    // connection of this client.
    bool GreExpected() const
    {
        const std::string master = std::string("master-src=") + path_.source + " ";
        const std::string all = Expectations();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            const std::string line = all.substr(start, end - start);
            if (line.find("proto=47 ") != std::string::npos &&
                line.find(master) != std::string::npos &&
                line.find("dport=1723 ") != std::string::npos)
                return true;
            start = end + 1;
        }
        return false;
    }
};

} // namespace

std::string PptpMissing()
{
    const std::string missing = MissingFile(
        {{kPptpd, "pptpd"}, {kPptpctrl, "pptpd"}, {kPptpClient, "pptp-linux"}, {kPppd, "ppp"}});
    std::string why;
    if (missing.empty() && !firewall::FirewallTest::PptpHelperAvailable(&why))
        return why;
    return missing;
}

std::unique_ptr<Tunnel> MakePptp(const Path &path) { return std::make_unique<PptpTunnel>(path); }

} // namespace vpn
