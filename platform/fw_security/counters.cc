// What each switch did: the rules' own counters, read back with
// iptables-save -c and ip6tables-save -c. A switch's chain sees only the
// first packets of new connections (VPN_PASSTHROUGH sorts those alone into
// it), so an interface's drop counts the new connections it blocked (a first
// packet sent again before any answer is one more attempt, as the kernel
// tracks it) and its mark the ones it admitted. Declaring a chain in a
// restore zeroes its counters: the counts run from the last start or
// restart, whose time is recorded beside them.
#include "rule_set.h"
#include "transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace fw {
namespace {

const char *const kSwitchNames[kSwitches] = {"pptp", "ipsec", "l2tp"};

std::string RecordPath(const Config &config) { return config.run_dir + "/applied_at"; }

// Blocked and admitted, per interface (in the order of the rules), switch
// and family.
struct InterfaceCounts {
    unsigned long long n[kSwitches][2][2] = {}; // [switch][IPv6][admitted]
};
struct Counts {
    std::vector<std::string> order;
    std::map<std::string, InterfaceCounts> of;
};

// One "[packets:bytes] -A CHAIN -i IF -j TARGET ..." line of family into counts.
void CountLine(const std::string &line, int family, Counts *counts)
{
    const size_t close = line.find("] ");
    if (line.empty() || line[0] != '[' || close == std::string::npos)
        return;
    const unsigned long long packets = std::strtoull(line.c_str() + 1, nullptr, 10);
    std::istringstream words(line.substr(close + 2));
    std::string append, chain, in, name, jump, target;
    if (!(words >> append >> chain >> in >> name >> jump >> target) || append != "-A" ||
        in != "-i" || jump != "-j")
        return;
    for (int s = 0; s < kSwitches; ++s) {
        if (chain != SwitchChain(s))
            continue;
        if (!counts->of.count(name))
            counts->order.push_back(name);
        counts->of[name].n[s][family][target == "DROP" ? 0 : 1] += packets;
    }
}

} // namespace

// The record's folder is the service's group's too: the new file gets a
// name of its own (O_EXCL, no link followed), so that root's start never
// writes through a name another user placed there.
void RecordApplied(const Config &config)
{
    mkdir(config.run_dir.c_str(), 0755);
    const std::string path = RecordPath(config);
    std::string tmp = path + ".new-XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    const std::string time = std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    bool written = fd >= 0 && fchmod(fd, 0644) == 0 &&
                   write(fd, time.data(), time.size()) == static_cast<ssize_t>(time.size());
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (fd >= 0)
            unlink(tmp.c_str());
        unlink(path.c_str()); // an older time would be wrong: unknown instead
        Log(LOG_WARNING, "cannot record when the rules were applied in " + path);
    }
}

void ForgetApplied(const Config &config) { unlink(RecordPath(config).c_str()); }

int Counters(const Config &config)
{
    Counts counts;
    const char *tools[2] = {"iptables-save", "ip6tables-save"};
    for (int family = 0; family < 2; ++family) {
        const ToolResult saved = RunTool({tools[family], "-c", "-t", "filter"}, "", false);
        if (saved.status != 0)
            return Fail(kFailed, "cannot read the rules in force");
        std::istringstream lines(saved.output);
        for (std::string line; std::getline(lines, line);)
            CountLine(line, family, &counts);
    }
    std::ifstream record(RecordPath(config));
    long long applied = -1;
    if (!(record >> applied) || applied < 0)
        std::printf("applied_at unknown\n");
    else
        std::printf("applied_at %lld\n", applied);
    for (const std::string &name : counts.order) {
        for (int s = 0; s < kSwitches; ++s) {
            for (int family = 0; family < 2; ++family) {
                const auto &c = counts.of[name].n[s][family];
                std::printf("counts %s %s %s %llu %llu\n", name.c_str(), kSwitchNames[s],
                            family ? "ipv6" : "ipv4", c[0], c[1]);
            }
        }
    }
    return std::fflush(stdout) == 0 ? kDone : kFailed;
}

} // namespace fw
