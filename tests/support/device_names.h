// The names the tests and the benchmarks meet on the emulated appliance: the
// module's APIs, its settings folder and the firewall-security script.
#ifndef TESTS_SUPPORT_DEVICE_NAMES_H
#define TESTS_SUPPORT_DEVICE_NAMES_H

namespace appliance {

constexpr char kSettingsApi[] = "TAVO.Core.Security.VPNPassthrough";
constexpr char kStatusApi[] = "TAVO.Core.Security.VPNPassthrough.Status";
constexpr char kCountersApi[] = "TAVO.Core.Security.FirewallCounters";
constexpr char kConfDir[] = "/etc/fw_security";
constexpr char kScript[] = "/etc/fw_security/sysconf/iptables_security.sh";
// The program the script execs for every command.
constexpr char kRuleSetBuilder[] = "/usr/lib/tavo/iptables_security";

} // namespace appliance

#endif // TESTS_SUPPORT_DEVICE_NAMES_H
