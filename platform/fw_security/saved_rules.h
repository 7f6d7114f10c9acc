// The rules in force, as iptables-save and ip6tables-save print them: what
// of them is this program's (its chains, the hooks that jump to its top
// chains, their rules). The chain layout lives here once.
#ifndef FW_SECURITY_SAVED_RULES_H
#define FW_SECURITY_SAVED_RULES_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fw {

// The switches, in the order of their number (1 PPTP, 2 IPsec, 3 L2TP): the
// suffix of each one's chain.
constexpr int kSwitches = 3;
extern const char *const kSwitchSuffix[kSwitches];

// The tables this program writes to, each with its top chain and the
// built-in chain that jumps to it (the hook).
enum Table { kFilter, kRaw };
constexpr int kTables = 2;
struct TableLayout {
    const char *name;
    const char *builtin;
    const char *top;
};
extern const TableLayout kLayout[kTables];

// "VPN_PASSTHROUGH_PPTP" and its kind for switch s (0-2).
std::string SwitchChain(int s);
// This program's chains in table t, the top chain first.
std::vector<std::string> ChainsOf(Table t);
// "-A BUILTIN -j TOP", the one line of a hook.
std::string HookLine(Table t);

// What one table of one family holds of this program.
struct SavedTable {
    std::set<std::string> chains;                          // of this program's, those that exist
    std::vector<int> hooks;                                // where each hook stands, from 1
    std::map<std::string, std::vector<std::string>> rules; // the "-A" lines of its chains
    bool operator==(const SavedTable &other) const
    {
        return chains == other.chains && hooks == other.hooks && rules == other.rules;
    }
};

// One family's dump, read.
struct SavedFamily {
    SavedTable tables[kTables];
    // The hooks and this program's rules, as "-t TABLE LINE", in dump order.
    std::vector<std::string> lines;
};

SavedFamily ReadSaved(const std::string &dump);

// The connection marks that this program's rules of a family set.
std::set<std::string> MarksOf(const SavedFamily &family);

} // namespace fw

#endif // FW_SECURITY_SAVED_RULES_H
