// What each VPN passthrough switch did: API
// TAVO.Core.Security.FirewallCounters, version 1, method "get". Its params
// are not read. Its data:
//   {"applied_at": SECONDS or null,
//    "interfaces": [{"id": "br-lan",
//                    "pptp": {"ipv4": {"blocked": N, "admitted": N}, "ipv6": {...}},
//                    "ipsec": {...}, "l2tp": {...}}, ...]}
// the new connections the firewall's rules dropped (blocked) and let through
// (admitted) per interface, switch and family since the rules in force were
// applied (by a start or restart, at applied_at seconds since the epoch;
// null when that is not known), in the order of the rules. Read through the
// firewall program's "status --counters", one child per request.
#ifndef TAVO_CORE_SECURITY_FIREWALL_COUNTERS_H
#define TAVO_CORE_SECURITY_FIREWALL_COUNTERS_H

// Error codes the module answers.
enum FirewallCountersError {
    kErrCountersInternal = 5901, // the firewall program's counters could not be read
};

#endif // TAVO_CORE_SECURITY_FIREWALL_COUNTERS_H
