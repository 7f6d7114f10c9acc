// The transaction. The rule set is rebuilt whole by one iptables-restore
// --noflush and then one ip6tables-restore --noflush, which touch no other
// chain. iptables-restore commits table by table, raw first (raw holds the
// rules that can fail to load, the helper); ip6tables-restore runs only once
// the IPv4 part went in. Should either fail, the IPv4 tables are put back as
// the run found them, and a failed IPv6 part has committed nothing: both
// families stay as they were. The restores wait for the xtables lock.
#include "transaction.h"

#include <syslog.h>

namespace fw {
namespace {

ToolResult Restore(const Config &config, const char *tool, const std::string &rules)
{
    return RunTool({tool, "-w", config.lock_wait, "--noflush"}, rules);
}

// Every hook in force now removed; the chains of before declared (which
// empties them) and those of now alone emptied and deleted; the rules of
// before and its hooks, each in its place, put back.
std::string PutBackTable(Table t, const SavedTable &before, const SavedTable &now)
{
    const TableLayout &layout = kLayout[t];
    std::string rules = std::string("*") + layout.name + "\n";
    for (size_t h = 0; h < now.hooks.size(); ++h)
        rules += std::string("-D ") + layout.builtin + " -j " + layout.top + "\n";
    const std::vector<std::string> chains = ChainsOf(t);
    for (const std::string &c : chains) {
        if (before.chains.count(c))
            rules += ":" + c + " - [0:0]\n";
    }
    for (const char *op : {"-F ", "-X "}) {
        for (const std::string &c : chains) {
            if (now.chains.count(c) && !before.chains.count(c))
                rules += op + c + "\n";
        }
    }
    for (const std::string &c : chains) {
        const auto it = before.rules.find(c);
        for (size_t i = 0; it != before.rules.end() && i < it->second.size(); ++i)
            rules += it->second[i] + "\n";
    }
    for (const int at : before.hooks)
        rules += std::string("-I ") + layout.builtin + " " + std::to_string(at) + " -j " +
                 layout.top + "\n";
    return rules + "COMMIT\n";
}

// This program's IPv4 hooks and chains put back as before, where they differ
// now; false with *error set when that failed.
bool PutBackIpv4(const Config &config, const SavedFamily &before, std::string *error)
{
    const ToolResult saved = RunTool({"iptables-save"}, "", false);
    if (saved.status != 0)
        return false;
    const SavedFamily now = ReadSaved(saved.output);
    std::string rules;
    for (const Table t : {kRaw, kFilter}) {
        if (!(before.tables[t] == now.tables[t]))
            rules += PutBackTable(t, before.tables[t], now.tables[t]);
    }
    if (rules.empty())
        return true;
    const ToolResult put = Restore(config, "iptables-restore", rules);
    *error = put.output;
    return put.status == 0;
}

} // namespace

bool ReadRulesInForce(RulesInForce *rules)
{
    const ToolResult v4 = RunTool({"iptables-save"}, "", false);
    if (v4.status != 0)
        return false;
    const ToolResult v6 = RunTool({"ip6tables-save"}, "", false);
    if (v6.status != 0)
        return false;
    rules->dump4 = v4.output;
    rules->ipv4 = ReadSaved(v4.output);
    rules->ipv6 = ReadSaved(v6.output);
    return true;
}

int Apply(const Config &config, const RulesInForce &before, const std::string &ipv4,
          const std::string &ipv6)
{
    const char *tool = "iptables-restore";
    ToolResult result;
    result.status = 0;
    if (!ipv4.empty())
        result = Restore(config, tool, ipv4);
    if (result.status == 0 && !ipv6.empty()) {
        tool = "ip6tables-restore";
        result = Restore(config, tool, ipv6);
    }
    if (result.status == 0)
        return kDone;
    std::string error;
    if (!PutBackIpv4(config, before.ipv4, &error))
        Log(LOG_ERR, "cannot put the IPv4 rules back: " + error);
    return Fail(kFailed, std::string(tool) + " failed: " + result.output);
}

} // namespace fw
