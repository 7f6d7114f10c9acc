// The names the tests and the benchmarks meet on the emulated appliance: the
// module's APIs, its settings folder and the firewall-security script.
#ifndef TESTS_SUPPORT_DEVICE_NAMES_H
#define TESTS_SUPPORT_DEVICE_NAMES_H

namespace appliance {

constexpr char kSettingsApi[] = "TAVO.Core.Security.VPNPassthrough";
constexpr char kStatusApi[] = "TAVO.Core.Security.VPNPassthrough.Status";
constexpr char kConfDir[] = "/etc/fw_security";
constexpr char kScript[] = "/etc/fw_security/sysconf/iptables_security.sh";
// What the script's start and restart build and apply the rule set with.
constexpr char kRuleSetBuilder[] = "/etc/fw_security/sysconf/iptables_security_apply";

} // namespace appliance

#endif // TESTS_SUPPORT_DEVICE_NAMES_H
