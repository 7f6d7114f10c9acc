// Reading the rules in force and restoring rules, with the putting back of
// IPv4 when a run fails part of the way.
#ifndef FW_SECURITY_TRANSACTION_H
#define FW_SECURITY_TRANSACTION_H

#include "firewall.h"
#include "saved_rules.h"

#include <set>
#include <string>

namespace fw {

// The rules in force of both families, as iptables-save printed them.
struct RulesInForce {
    std::string dump4;
    SavedFamily ipv4;
    SavedFamily ipv6;
};

// False when either family cannot be read.
bool ReadRulesInForce(RulesInForce *rules);

// Restores ipv4 then ipv6 (each skipped when empty) with --noflush, on the
// rules in force before; when either fails, the IPv4 tables are put back as
// before and the run fails (kFailed), logged.
int Apply(const Config &config, const RulesInForce &before, const std::string &ipv4,
          const std::string &ipv6);

// Deletes the connections of the marks (conntrack.cc); a deletion that
// fails is only reported.
void FlushMarks(const std::set<std::string> &marks);

} // namespace fw

#endif // FW_SECURITY_TRANSACTION_H
