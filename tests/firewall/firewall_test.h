// Tests of the firewall-security script as the appliance runs it: the real
// script from the appliance root in place of the recording stand-in, applied
// by hand or by the module through the API, with the kernel's own tables.
#ifndef TESTS_FIREWALL_FIREWALL_TEST_H
#define TESTS_FIREWALL_FIREWALL_TEST_H

#include "appliance_test.h"
#include "common/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace firewall {

using Clock = std::chrono::steady_clock;

constexpr char kFilterChain[] = "VPN_PASSTHROUGH";
constexpr char kRawChain[] = "VPN_PASSTHROUGH_HELPER";

enum class Family { kIpv4, kIpv6 };

// Every table of both families as iptables-save and ip6tables-save print
// them, without their comment lines and with the counters zeroed, so that
// two dumps compare by their rules alone.
std::string SavedTables();
// The rules of one table of one family, in the same form.
std::string SavedTable(const std::string &table, Family family = Family::kIpv4);

// Lines read from a descriptor that the owner keeps (and closes).
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    // The next line; false when none came before deadline or the input
    // ended.
    bool ReadLine(std::string *line, Clock::time_point deadline);
    // Reads lines up to the first one that ends in " " + word (or is word);
    // false when none came before deadline.
    bool ExpectWord(const std::string &word, Clock::time_point deadline,
                    std::string *line = nullptr);

private:
    int fd_;
    std::string buffer_;
};

// Writes line and a newline to fd, failing the test when it cannot.
void SendLine(int fd, const std::string &line);

// A command with a pipe to its standard input and one from its standard
// output; its standard error is the test's. Killed and reaped on destruction.
class Peer {
public:
    explicit Peer(const std::vector<std::string> &argv);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool started() const { return pid_ > 0; }
    void Send(const std::string &line) { SendLine(in_.Get(), line); }
    // Lines of its output, as LineReader reads them.
    bool ReadLine(std::string *line, Clock::time_point deadline)
    {
        return reader_.ReadLine(line, deadline);
    }
    bool ExpectWord(const std::string &word, Clock::time_point deadline,
                    std::string *line = nullptr)
    {
        return reader_.ExpectWord(word, deadline, line);
    }

private:
    pid_t pid_ = -1;
    tavo::common::UniqueFd in_;
    tavo::common::UniqueFd out_;
    LineReader reader_;
};

// vpnprobe on one of the appliance's hosts ("lan" or "wan").
std::vector<std::string> ProbeCommand(const std::string &host,
                                      const std::vector<std::string> &args);

class FirewallTest : public appliance::ApplianceTest {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // The script run by hand with the given arguments; env holds extra
    // NAME=VALUE pairs for its environment.
    static appliance::CommandResult RunScript(const std::vector<std::string> &args,
                                              const std::vector<std::string> &env = {});
    // Whether the kernel can attach the pptp conntrack helper; when not,
    // why not.
    static bool PptpHelperAvailable(std::string *why);
};

} // namespace firewall

#endif // TESTS_FIREWALL_FIREWALL_TEST_H
