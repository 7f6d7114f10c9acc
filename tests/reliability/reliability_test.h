// Helpers of the reliability tests: the module's transaction under service
// crashes and under many clients at once, inside the emulated appliance with
// the real firewall-security script.
//
// What they check is what a reader, the kernel and a client see: a settings
// file read in one go and parsed strictly (and by the core library), the
// rules in force compared with what the settings files say, the processes
// left in the appliance, and answers read off the socket byte by byte.
#ifndef TESTS_RELIABILITY_RELIABILITY_TEST_H
#define TESTS_RELIABILITY_RELIABILITY_TEST_H

#include "firewall_test.h"

#include "common/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace reliability {

// The service's Unix socket and lock folder when not told otherwise; the
// command-line host uses the same folder for its locks.
constexpr char kSocket[] = "/run/tavo-webapi/api.sock";
// The tests' own files inside the appliance.
constexpr char kWorkDir[] = "/run/reliability";
// The environment variable that replays a run: the seed it printed.
constexpr char kSeedVariable[] = "TAVO_RELIABILITY_SEED";

struct Switches {
    bool pptp = false;
    bool ipsec = false;
    bool l2tp = false;

    int Bits() const { return (pptp ? 4 : 0) | (ipsec ? 2 : 0) | (l2tp ? 1 : 0); }
    static Switches FromBits(int bits)
    {
        return {(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0};
    }
    bool operator==(const Switches &o) const { return Bits() == o.Bits(); }
    bool operator!=(const Switches &o) const { return !(*this == o); }
    bool operator<(const Switches &o) const { return Bits() < o.Bits(); }
    std::string Text() const; // "pptp=yes ipsec=no l2tp=yes"
};

// The settings file exactly as the module writes it.
std::string SettingsText(const Switches &s);
// The parameters of an update: adapter and the three switches.
Json::Value SetParams(const std::string &adapter, const Switches &s);

// What a reader of a settings file finds, read with one open.
struct Reading {
    enum Kind { kAbsent, kEmpty, kSettings, kBroken } kind = kAbsent;
    Switches value;      // kEmpty reads as all off, as the module reads it
    std::string content; // what was read
    std::string why;     // for kBroken
};
Reading ReadSettings(const std::string &path);
// Strict: exactly the module's form, every key once, yes or no.
bool ParseSettings(const std::string &content, Switches *value, std::string *why);
// The same file through the core library's reader (TLIBCFileGetSection).
bool LibraryReads(const std::string &path, Switches *value, std::string *why);

// The seed of this run: from kSeedVariable when set, random otherwise;
// printed with the way to replay it.
uint64_t RunSeed();

// Nanoseconds of the real-time clock, the clock `date +%s%N` reads.
int64_t RealtimeNs();

// The interfaces of the device, as the firewall script lists them.
std::vector<std::string> DeviceInterfaces();

// This script's rules in force, or as they should be for given switches
// of every interface (one missing from the map is all off): the rules of
// its filter chains and of its raw chain, sorted, and the hooks of each table.
struct Rules {
    std::vector<std::string> filter;  // "-A VPN_PASSTHROUGH ...", "-A VPN_PASSTHROUGH_PPTP ..."
    std::vector<std::string> raw;     // "-A VPN_PASSTHROUGH_HELPER ..."
    std::vector<std::string> filter6; // IPv6's, as filter
    int forward_hooks = 0;
    int prerouting_hooks = 0;
    int forward6_hooks = 0;
    bool operator==(const Rules &o) const
    {
        return filter == o.filter && raw == o.raw && filter6 == o.filter6 &&
               forward_hooks == o.forward_hooks && prerouting_hooks == o.prerouting_hooks &&
               forward6_hooks == o.forward6_hooks;
    }
};
Rules RulesInForce();
Rules RulesFor(const std::map<std::string, Switches> &settings);
// The lines of a and b that differ, for a failure message.
std::string RulesDiff(const Rules &expected, const Rules &actual);

// One HTTP exchange over a Unix socket, written and read by hand so that a
// test knows what reached the client when the server died.
class RawHttp {
public:
    RawHttp() = default;
    RawHttp(const RawHttp &) = delete;
    RawHttp &operator=(const RawHttp &) = delete;

    // Connects and sends the whole request; false when that failed.
    bool Send(const std::string &socket_path, const std::string &body);
    // Reads until the answer is complete, the peer closed, or the time
    // passed; whether it is complete.
    bool Await(std::chrono::microseconds patience);
    bool Complete() const { return complete_; }
    int Status() const { return status_; }
    const std::string &Body() const { return body_; }
    const std::string &Raw() const { return buffer_; }

private:
    void Parse();

    tavo::common::UniqueFd fd_;
    bool eof_ = false;
    bool complete_ = false;
    int status_ = 0;
    std::string buffer_;
    std::string body_;
};

// The module's answer line: its code, and the data.
struct Answer {
    bool parsed = false;
    int code = 0;
    Json::Value data;
};
Answer ParseAnswer(const std::string &line);

// The appliance with the real firewall script, set up for these tests: the
// interfaces of kInterfaces, some of them with a settings file from the
// start, a work folder, and a check that the test logged nothing it should
// not have.
class ReliabilityTest : public firewall::FirewallTest {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    struct Start {
        std::string name;
        bool has_file;
        Switches value; // of the file, or all off
    };
    static const std::vector<Start> kInterfaces;

    // Log lines since the last call; any not at LOG_INFO from the service
    // itself is a failure, reported with the given context.
    void CheckLogs(const std::string &context);
    // The names in the settings folder other than the settings files of
    // the interfaces and the script's folder.
    std::vector<std::string> Leftovers();
};

} // namespace reliability

#endif // TESTS_RELIABILITY_RELIABILITY_TEST_H
