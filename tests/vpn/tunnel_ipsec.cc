// IPsec: strongSwan's charon on both ends, IKEv2 with a pre-shared key. The
// kernel has no ESP, so the CHILD_SA is kernel-libipsec's userspace ESP on a
// TUN device, which always travels in UDP (NAT traversal, forced where no
// NAT is seen). The server has an address inside the tunnel; the client
// gets a virtual address from the server's pool, and pings through.
#include "vpn_test.h"

#include <regex>

namespace vpn {

using appliance::CommandResult;
using appliance::RunCommand;

namespace {

constexpr char kCharon[] = "/usr/lib/ipsec/charon";
constexpr char kSwanctl[] = "/usr/sbin/swanctl";
constexpr char kLibipsec[] = "/usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so";
constexpr char kInner[] = "198.51.100.1"; // the server's address in the tunnel

// The plugins it needs and no others; a dial that gets no answer gives up
// after 0.5 + 0.75 + 1.125 s, within kSlack.
constexpr char kStrongswanConf[] = R"(charon {
    load_modular = no
    load = random nonce aes sha1 sha2 hmac gmp kdf kernel-libipsec kernel-netlink socket-default vici
    retransmit_timeout = 0.5
    retransmit_base = 1.5
    retransmit_tries = 2
    filelog {
        stderr {
            default = 1
            ike = 2
        }
    }
    plugins {
        vici {
            socket = unix:///run/charon.vici
        }
    }
}
)";

// The server's connection: it hands the client the pool's address and
// routes the server's inner address (kInner) to it.
constexpr char kServerConf[] = R"(connections {
    vpn {
        proposals = aes128-sha256-modp2048
        encap = yes
        pools = inner
        local {
            auth = psk
            id = server.test
        }
        remote {
            auth = psk
            id = client.test
        }
        children {
            net {
                esp_proposals = aes128-sha256
                local_ts = 198.51.100.1/32
            }
        }
    }
}
pools {
    inner {
        addrs = 198.51.100.100/32
    }
}
)";

// The client's, dialling DIAL.
constexpr char kClientConf[] = R"(connections {
    vpn {
        proposals = aes128-sha256-modp2048
        encap = yes
        remote_addrs = DIAL
        vips = 0.0.0.0
        local {
            auth = psk
            id = client.test
        }
        remote {
            auth = psk
            id = server.test
        }
        children {
            net {
                esp_proposals = aes128-sha256
                remote_ts = 198.51.100.1/32
            }
        }
    }
}
)";

constexpr char kSecrets[] = R"(secrets {
    ike {
        id-a = client.test
        id-b = server.test
        secret = "a key for the tests only"
    }
}
)";

std::string Connection(bool server, const Path &path)
{
    std::string conf = server ? kServerConf : kClientConf;
    const size_t at = conf.find("DIAL");
    if (at != std::string::npos)
        conf.replace(at, 4, path.dial);
    return conf + kSecrets;
}

class IpsecTunnel : public Tunnel {
public:
    explicit IpsecTunnel(const Path &path) : path_(path), server_(path.server), client_(path.client)
    {
    }

    // The daemons killed, what charon leaves behind is removed: its routing
    // rules (the routes went with its TUN device) and the server's address.
    ~IpsecTunnel() override
    {
        server_.Stop();
        client_.Stop();
        for (const char *host : {path_.server, path_.client}) {
            for (const char *family : {"-4", "-6"}) {
                while (
                    RunCommand({"ip", family, "-n", host, "rule", "del", "table", "220"}).status ==
                    0) {
                }
            }
        }
        RunCommand(
            {"ip", "-n", path_.server, "addr", "del", std::string(kInner) + "/32", "dev", "lo"});
    }

    void Start() override
    {
        appliance::MustRun({"ip", "-n", path_.server, "addr", "replace",
                            std::string(kInner) + "/32", "dev", "lo"});
        for (Daemon *d : {&server_, &client_}) {
            d->Write("strongswan.conf", kStrongswanConf);
            d->Write("swanctl.conf", Connection(d == &server_, path_));
            d->Start({kCharon}, {"STRONGSWAN_CONF=/run/strongswan.conf"});
        }
        const auto deadline = Clock::now() + kSlack;
        for (Daemon *d : {&server_, &client_}) {
            ASSERT_TRUE(
                Eventually([&] { return appliance::Exists(d->Path("charon.vici")); }, deadline))
                << d->host() << ": charon did not start\n"
                << Logs();
            const CommandResult r = Swanctl(*d, {"--load-all", "--file", d->Path("swanctl.conf")});
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
    }

    bool AwaitUp(std::string *why) override
    {
        const CommandResult r = Initiate();
        if (r.status == 0)
            return true;
        *why = "the client's initiate failed: " + r.out + r.err + Logs();
        return false;
    }

    // The dial ends in failure once charon gives up retransmitting.
    bool StayedDown(std::string *why) override
    {
        const CommandResult r = Initiate();
        const CommandResult sas = Swanctl(server_, {"--list-sas"});
        if (r.status != 0 && sas.status == 0 && sas.out.empty())
            return true;
        *why = "initiate: " + r.out + r.err + "\nthe server's SAs:\n" + sas.out + sas.err + Logs();
        return false;
    }

    // Each ping is answered through the tunnel or not at all.
    bool Carries(const std::string &, std::string *why) override
    {
        const CommandResult r = Ping("-c", "1", kSlack);
        if (r.status == 0)
            return true;
        *why = "no ping through the tunnel: " + r.out + r.err + Logs();
        return false;
    }

    bool Silent(const std::string &, std::string *why) override
    {
        const long before = ServerPacketsIn();
        const CommandResult r = Ping("-i", "0.2", kQuiet);
        const long after = ServerPacketsIn();
        if (r.status != 0 && after == before)
            return true;
        *why = "through the tunnel: " + r.out +
               "server's CHILD_SA packets in: " + std::to_string(before) + " -> " +
               std::to_string(after);
        return false;
    }

    std::string Logs() override
    {
        return "== server on " + std::string(path_.server) + ":\n" + server_.Log() +
               "== client on " + path_.client + ":\n" + client_.Log();
    }

private:
    static std::string Uri(const Daemon &d) { return "unix://" + d.Path("charon.vici"); }

    static CommandResult Swanctl(const Daemon &d, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {kSwanctl, args[0], "--uri", Uri(d)};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return RunCommand(argv);
    }

    // The client dials, and waits for the CHILD_SA or charon's giving up.
    CommandResult Initiate() const
    {
        return Swanctl(client_, {"--initiate", "--child", "net", "--timeout",
                                 std::to_string(Seconds(kSlack))});
    }

    // ping on the client with option and value, for at most how long.
    CommandResult Ping(const std::string &option, const std::string &value,
                       std::chrono::milliseconds how_long) const
    {
        return RunCommand({"ip", "netns", "exec", path_.client, "ping", "-n", "-q", option, value,
                           "-w", std::to_string(Seconds(how_long)), kInner});
    }

    // Whole seconds, rounded up.
    static long Seconds(std::chrono::milliseconds d) { return (d.count() + 999) / 1000; }

    // The packets the server's CHILD_SA took in, -1 when it has none.
    long ServerPacketsIn() const
    {
        static const std::regex packets("packets-in=([0-9]+)");
        const CommandResult r = Swanctl(server_, {"--list-sas", "--raw"});
        std::smatch m;
        return std::regex_search(r.out, m, packets) ? std::stol(m[1]) : -1;
    }

    const Path path_;
    Daemon server_;
    Daemon client_;
};

} // namespace

std::string IpsecMissing()
{
    return MissingFile({{kCharon, "strongswan-charon"},
                        {kSwanctl, "strongswan-swanctl"},
                        {kLibipsec, "libcharon-extra-plugins"}});
}

std::unique_ptr<Tunnel> MakeIpsec(const Path &path) { return std::make_unique<IpsecTunnel>(path); }

} // namespace vpn
