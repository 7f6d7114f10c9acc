// iptables_security: the firewall-security program. It turns the
// per-interface settings files into iptables and ip6tables rules for VPN
// passthrough (start, restart), removes them (stop) and prints them
// (status); what the settings and the rules mean is in rule_set.cc, how
// they are applied in transaction.cc. Shared here: the run's configuration,
// its exit statuses, the log and the tools it starts.
#ifndef FW_SECURITY_FIREWALL_H
#define FW_SECURITY_FIREWALL_H

#include <string>
#include <vector>

namespace fw {

// Exit statuses, which the module and the platform's scripts rely on.
enum Status {
    kDone = 0,
    kUsage = 1,
    kUnreadable = 2, // a settings file could not be read: the rules in force are unchanged
    kFailed = 3,     // the rules in force unread, or the new ones not built or applied:
                     // the rules in force are unchanged
};

// Where the run reads its input, from the environment (tests point it elsewhere).
struct Config {
    std::string conf_dir = "/etc/fw_security";
    std::string net_dir = "/sys/class/net";
    // Seconds a restore waits for the xtables lock; the caller bounds the
    // whole run to a minute.
    std::string lock_wait = "10";
    // Where start and restart record when they applied the rules.
    std::string run_dir = "/run/fw_security";
    // The kernel's lists of the IPv4 and IPv6 tables, which root's start
    // gives the group of conf_dir (see ShareTableLists).
    std::vector<std::string> table_lists = {"/proc/net/ip_tables_names",
                                            "/proc/net/ip6_tables_names"};
};

// The name the program reports under, the script's own that callers know.
constexpr char kProgram[] = "iptables_security.sh";

// One report on standard error and as one syslog line (daemon facility),
// whatever line breaks the tools' output put into message.
void Log(int priority, const std::string &message);

// A run that cannot go on: logged as an error, and its status.
int Fail(int status, const std::string &message);

// What a tool run ended with: its status as the core library codes it (0
// success, -1 not started or not waited for), and what it printed.
struct ToolResult {
    int status = -1;
    std::string output;
    bool not_found = false; // not on PATH
};

// Runs tool (looked up on PATH, with our environment, bounded by the core
// library's deadline) with input on its standard input; with_errors takes
// its standard error into the output too, else it goes to ours.
ToolResult RunTool(const std::vector<std::string> &argv, const std::string &input = "",
                   bool with_errors = true);

// The start and restart (restart true: an update may be in flight), stop
// and status commands; each answers the run's exit status.
int Start(const Config &config, bool restart);
int Stop(const Config &config);
int Status(const Config &config);
// status --counters: what each switch did since the rules were applied, as
//   applied_at SECONDS | applied_at unknown
//   counts IF SWITCH FAMILY BLOCKED ADMITTED     (pptp|ipsec|l2tp, ipv4|ipv6)
// one counts line per interface that has rules, switch and family.
int Counters(const Config &config);
// The record of when the rules in force were applied: made at a start or
// restart that applied them (a failure to is reported, and leaves the time
// unknown), removed at a stop.
void RecordApplied(const Config &config);
void ForgetApplied(const Config &config);

} // namespace fw

#endif // FW_SECURITY_FIREWALL_H
