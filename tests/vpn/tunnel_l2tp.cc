// L2TP: xl2tpd as the LNS on the server and as the LAC on the client, which
// dials at once. The kernel has no L2TP, so both carry the call's PPP in
// userspace, between UDP port 1701 and the terminal of the call's pppd.
#include "vpn_test.h"

namespace vpn {

namespace {

constexpr char kXl2tpd[] = "/usr/sbin/xl2tpd";
constexpr char kPppd[] = "/usr/sbin/pppd";

constexpr char kLnsConf[] = R"([global]
[lns default]
ip range = 198.51.100.100-198.51.100.110
local ip = 198.51.100.1
require authentication = no
pppoptfile = /run/options
)";

std::string LacConf(const Path &path)
{
    return std::string("[global]\n[lac vpn]\nlns = ") + path.dial +
           "\nautodial = yes\nredial = no\nrequire authentication = no\n"
           "pppoptfile = /run/options\n";
}

class L2tpTunnel : public PppTunnel {
public:
    using PppTunnel::PppTunnel;

    void Start() override
    {
        server_.Write("xl2tpd.conf", kLnsConf);
        client_.Write("xl2tpd.conf", LacConf(path_));
        for (Daemon *d : {&server_, &client_}) {
            d->Write("options", "");
            // -D: in the foreground, logging to standard error.
            d->Start({kXl2tpd, "-D", "-c", "/run/xl2tpd.conf", "-p", "/run/xl2tpd.pid", "-C",
                      "/run/l2tp-control"});
            // The server is bound before the client dials.
            ASSERT_TRUE(
                Eventually([&] { return Bound(d->host(), "udp", 1701); }, Clock::now() + kSlack))
                << Logs();
        }
    }

    // The control tunnel, then the call; each end starts pppd once the
    // call is established.
    bool AwaitUp(std::string *why) override
    {
        const auto deadline = Clock::now() + kSlack;
        if (!AwaitCalls(deadline, why))
            return false;
        for (const char *event : {"Connection established", "Call established"}) {
            if (!Eventually([&] { return server_.Logged(event) && client_.Logged(event); },
                            deadline)) {
                *why = std::string("not logged at both ends: ") + event + "\n" + Logs();
                return false;
            }
        }
        return true;
    }

    bool StayedDown(std::string *why) override
    {
        const bool quiet =
            Never([&] { return server_.Logged("Connection established") || ServerCallStarted(); },
                  Clock::now() + kDialQuiet);
        if (quiet && !client_.Logged("Connection established"))
            return true;
        *why = "the control tunnel or a call came up\n" + Logs();
        return false;
    }
};

} // namespace

std::string L2tpMissing() { return MissingFile({{kXl2tpd, "xl2tpd"}, {kPppd, "ppp"}}); }

std::unique_ptr<Tunnel> MakeL2tp(const Path &path) { return std::make_unique<L2tpTunnel>(path); }

} // namespace vpn
