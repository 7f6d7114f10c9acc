// Real VPN software through the emulated appliance: a server daemon on one
// of its hosts, a client on the other, and the switches set through the API
// and applied by the module running the real firewall-security script.
//
// Every daemon runs in a mount and PID namespace of its own on its host, so
// that its fixed paths (pid files, control sockets under /run) are its own
// and it ends, with every process it started, when the test ends it. pppd
// cannot run on a kernel without PPP: the daemons that start it for a call
// start the PPP stand-in (ppp_standin.cc) in its place, which the test
// drives over a socket in the daemon's /run.
#ifndef TESTS_VPN_VPN_TEST_H
#define TESTS_VPN_VPN_TEST_H

#include "common/unique_fd.h"
#include "firewall_test.h"
#include "process.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vpn {

using firewall::Clock;

// What is expected to happen gets this long.
constexpr auto kSlack = std::chrono::seconds(10);
// Nothing arriving within this long counts as dropped.
constexpr auto kQuiet = std::chrono::milliseconds(1500);
// A client whose tunnel is blocked has dialled, and retried, within this
// long: nothing of its tunnel may come up meanwhile.
constexpr auto kDialQuiet = std::chrono::seconds(4);

enum Switch { kPptp = 0, kIpsec = 1, kL2tp = 2 };

struct Switches {
    bool on[3];
};

// Every switch on but one, or only one.
Switches AllBut(Switch sw);
Switches Only(Switch sw);

// One way a tunnel can cross the appliance.
struct Path {
    const char *name;
    const char *role;   // the appliance's role it takes ("router", "bridge")
    bool ipv6;          // whether the tunnel's own packets are IPv6
    const char *client; // host of the client ("lan" or "wan")
    const char *server; // host of the server
    const char *dial;   // address the client dials
    const char *via;    // interface whose switches govern the tunnel
    const char *other;  // an interface whose switches do not govern it
    const char *source; // the client's address as the appliance's conntrack has it
};

// The router role: from the LAN host to the WAN host, entering on br-lan
// (IPv4 masqueraded); from the WAN host to the LAN host, entering on wan
// (IPv4 to the appliance's address and on by its port forwards).
extern const Path kOutbound;
extern const Path kOutbound6;
extern const Path kInbound;
extern const Path kInbound6;
// The bridge role: between the LAN host and the WAN host in one subnet,
// either way; what br-lan bridges enters on br-lan, and its ports' switches
// govern nothing.
extern const Path kBridged;
extern const Path kBridged6;
extern const Path kBridgedIn;
extern const Path kBridgedIn6;

// A file of a package that a tunnel needs, missing: the reason to skip, or
// "". Each entry is {path, package}.
std::string MissingFile(const std::vector<std::pair<std::string, std::string>> &files);

// A daemon on one of the appliance's hosts, in a mount and PID namespace of
// its own, started by
//   ip netns exec HOST unshare --mount --pid --fork --kill-child ... sh -c SETUP
// where SETUP mounts the daemon's folder over /run, the PPP stand-in over
// /usr/sbin/pppd, and the folder's log socket over /dev/log, then runs it.
// Its standard output and error go to the folder's file "out". The folder
// is made by the constructor, for the configuration to be written first.
// Should the test die, the daemon goes with it: unshare passes its own end
// on to the namespace's first process, whose end ends the rest.
class Daemon {
public:
    explicit Daemon(const std::string &host);
    // Ends the PID namespace, every process of it, and returns when it is gone.
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    void Start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    // Ends the PID namespace, every process of it, and returns when it is
    // gone; the destructor does it too.
    void Stop();
    // The daemon's /run as the test sees it, and a file in it.
    const std::string &dir() const { return dir_.path(); }
    std::string Path(const std::string &name) const { return dir_ / name; }
    void Write(const std::string &name, const std::string &content) const;
    // Its output and the syslog lines it sent so far.
    std::string Log();
    bool Logged(const std::string &text) { return Log().find(text) != std::string::npos; }
    const std::string &host() const { return host_; }

private:
    std::string host_;
    testsupport::TempDir dir_;
    tavo::common::UniqueFd log_fd_;
    std::string syslog_;
    pid_t pid_ = -1; // the unshare process
};

// One call's PPP stand-in, started by a daemon, as the test drives it.
class PppCall {
public:
    // Takes the connection fd.
    explicit PppCall(int fd) : fd_(fd), reader_(fd) {}
    PppCall(const PppCall &) = delete;
    PppCall &operator=(const PppCall &) = delete;

    // Reads the stand-in's first line, how pppd was started ("up ARGS");
    // false when none came before deadline.
    bool ReadUp(Clock::time_point deadline);
    const std::string &up() const { return up_; }
    // A PPP frame (IPv4 protocol) carrying text; false when the stand-in has
    // gone (its daemon ended the call), which carries nothing.
    bool Send(const std::string &text);
    // Whether a frame carrying text arrived before deadline; frames with
    // other text are passed over.
    bool Receive(const std::string &text, Clock::time_point deadline);

private:
    tavo::common::UniqueFd fd_;
    firewall::LineReader reader_;
    std::string up_;
};

// The test's end of the stand-ins a daemon starts: a socket listening at
// ppp-standin.sock in the daemon's /run, one connection per call.
class PppCalls {
public:
    explicit PppCalls(const Daemon &daemon);
    PppCalls(const PppCalls &) = delete;
    PppCalls &operator=(const PppCalls &) = delete;
    // The next call's stand-in; nullptr when none started before deadline.
    std::unique_ptr<PppCall> Await(Clock::time_point deadline);

private:
    tavo::common::UniqueFd fd_;
};

// A VPN between the client and the server of a path, with real daemons.
class Tunnel {
public:
    virtual ~Tunnel() = default;
    // Starts the server and the client; a client that dials by itself
    // dials at once.
    virtual void Start() = 0;
    // Whether the tunnel came up within kSlack (the client dialled, if it
    // does not by itself); why not, when not.
    virtual bool AwaitUp(std::string *why) = 0;
    // Whether nothing of the tunnel came up within kDialQuiet while the
    // client dialled; what did, when something did.
    virtual bool StayedDown(std::string *why) = 0;
    // Whether traffic passes through the tunnel both ways within kSlack.
    virtual bool Carries(const std::string &token, std::string *why) = 0;
    // Whether no traffic of the tunnel passes either way within kQuiet.
    virtual bool Silent(const std::string &token, std::string *why) = 0;
    // What the daemons logged, for a failure's message.
    virtual std::string Logs() = 0;
};

// A tunnel whose calls carry PPP (L2TP, PPTP): the stand-ins of the
// server's call and of the client's exchange frames.
class PppTunnel : public Tunnel {
public:
    explicit PppTunnel(const Path &path);
    bool Carries(const std::string &token, std::string *why) override;
    bool Silent(const std::string &token, std::string *why) override;
    std::string Logs() override;

protected:
    // Waits for the call's stand-in at each end, until deadline; why not,
    // when one did not start.
    bool AwaitCalls(Clock::time_point deadline, std::string *why);
    // Whether a call reached the server: its stand-in started.
    bool ServerCallStarted();

    const Path path_;
    Daemon server_;
    Daemon client_;

private:
    PppCalls server_calls_;
    PppCalls client_calls_;
    std::unique_ptr<PppCall> server_call_;
    std::unique_ptr<PppCall> client_call_;
};

// The tunnels of each protocol, and the reason they cannot run here (a
// daemon missing), or "".
std::unique_ptr<Tunnel> MakeIpsec(const Path &path);
std::string IpsecMissing();
std::unique_ptr<Tunnel> MakeL2tp(const Path &path);
std::string L2tpMissing();
std::unique_ptr<Tunnel> MakePptp(const Path &path);
std::string PptpMissing();

// The appliance's conntrack: ids of the entries of address, the source of
// either of their directions; the lines of the expectations.
std::set<std::string> ConntrackIds(const std::string &address);
std::string Expectations();

// Whether a socket of the given kind ("tcp" listening, "udp" bound) has
// port on host.
bool Bound(const std::string &host, const std::string &kind, int port);

// Polls pred until it holds or deadline passes; whether it held.
bool Eventually(const std::function<bool()> &pred, Clock::time_point deadline);
// Polls pred until deadline; whether it never held.
bool Never(const std::function<bool()> &pred, Clock::time_point deadline);

} // namespace vpn

#endif // TESTS_VPN_VPN_TEST_H
