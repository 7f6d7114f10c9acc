// The rule set: the interfaces, their settings files and the rules built
// from them.
#ifndef FW_SECURITY_RULE_SET_H
#define FW_SECURITY_RULE_SET_H

#include "firewall.h"
#include "saved_rules.h"

#include <set>
#include <string>
#include <vector>

namespace fw {

struct Interface {
    std::string name;
    bool gone = false;         // went away since it was listed: no rules
    unsigned long ifindex = 0; // above kMaxMarkedIndex: not marked
    bool on[kSwitches] = {false, false, false};
};

// Bits 16-31 of a connection mark hold ifindex * 4 + switch number.
constexpr unsigned long kMaxMarkedIndex = 8191;

// The interfaces of the configured folder and their switches, from their
// settings files (in_flight: the name of the temporary file read in place
// of its interface's, "" for none). kDone, or the run's status with what is
// wrong reported on standard error (a settings file) or in *error (a name).
int ReadInterfaces(const Config &config, const std::string &in_flight,
                   std::vector<Interface> *interfaces, std::string *error);

// The restore input of IPv4 (raw and filter) or IPv6 (filter), given the
// hooks in force that it replaces; the marks its rules set go into marks.
std::string BuildRules(const std::vector<Interface> &interfaces, bool ipv6,
                       const SavedFamily &before, std::set<std::string> *marks);

} // namespace fw

#endif // FW_SECURITY_RULE_SET_H
