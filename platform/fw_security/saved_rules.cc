// Reading of iptables-save output for this program's chains and hooks.
#include "saved_rules.h"

#include <sstream>

namespace fw {

// Sorts the text of a dump into the chains, hooks and rules that belong to this program. ReadSaved
// feeds the lines in order to a Reader, which remembers the table opened by the last "*" line and
// files what follows under it. Ownership is decided by exact name, against kLayout and the chain
// names derived from it. MarksOf then works on the rules gathered, not on the dump.
const char *const kSwitchSuffix[kSwitches] = {"PPTP", "IPSEC", "L2TP"};

// Indexed by Table, so the rows must keep the order of that enum.
const TableLayout kLayout[kTables] = {
    {"filter", "FORWARD", "VPN_PASSTHROUGH"},
    {"raw", "PREROUTING", "VPN_PASSTHROUGH_HELPER"},
};

std::string SwitchChain(int s)
{
    return std::string(kLayout[kFilter].top) + "_" + kSwitchSuffix[s];
}

std::vector<std::string> ChainsOf(Table t)
{
    std::vector<std::string> chains = {kLayout[t].top};
    if (t == kFilter) {
        for (int s = 0; s < kSwitches; ++s)
            chains.push_back(SwitchChain(s));
    }
    return chains;
}

std::string HookLine(Table t)
{
    return std::string("-A ") + kLayout[t].builtin + " -j " + kLayout[t].top;
}

namespace {

// The reading of one dump, line by line.
class Reader {
public:
    explicit Reader(SavedFamily *family) : family_(family) {}

    void Line(const std::string &line)
    {
        if (line.empty() || line[0] == '#')
            return;
        if (line[0] == '*') {
            // Forgets the previous table first, so the lines of a table not in kLayout are skipped
            // instead of being filed under the last known one.
            table_ = -1;
            for (int t = 0; t < kTables; ++t) {
                if (line.compare(1, std::string::npos, kLayout[t].name) == 0)
                    table_ = t;
            }
            return;
        }
        if (table_ >= 0)
            TableLine(static_cast<Table>(table_), line);
    }

private:
    static bool Mine(Table t, const std::string &chain)
    {
        for (const std::string &c : ChainsOf(t)) {
            if (c == chain)
                return true;
        }
        return false;
    }

    void TableLine(Table t, const std::string &line)
    {
        SavedTable &table = family_->tables[t];
        if (line[0] == ':') {
            // The name ends at the first space: ":VPN_PASSTHROUGH - [0:0]" has it at 16, so 15
            // characters are taken from 1.
            const std::string chain = line.substr(1, line.find(' ') - 1);
            if (Mine(t, chain))
                table.chains.insert(chain);
            return;
        }
        if (line.compare(0, 3, "-A ") != 0)
            return;
        const std::string chain = line.substr(3, line.find(' ', 3) - 3);
        const std::string tagged = std::string("-t ") + kLayout[t].name + " " + line;
        if (chain == kLayout[t].builtin) {
            // Counts foreign rules of the built-in chain too: a hook behind two others gets place
            // 3. A repeated hook is recorded each time, and BuildRules writes one -D per entry.
            ++place_[t];
            if (line == HookLine(t)) {
                table.hooks.push_back(place_[t]);
                family_->lines.push_back(tagged);
            }
        } else if (Mine(t, chain)) {
            table.rules[chain].push_back(line);
            family_->lines.push_back(tagged);
        }
    }

    SavedFamily *family_;
    int table_ = -1;
    int place_[kTables] = {0, 0};
};

} // namespace

SavedFamily ReadSaved(const std::string &dump)
{
    SavedFamily family;
    Reader reader(&family);
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);)
        reader.Line(line);
    return family;
}

std::set<std::string> MarksOf(const SavedFamily &family)
{
    static const std::string kSetMark = " --set-xmark ";
    std::set<std::string> marks;
    for (const auto &chain : family.tables[kFilter].rules) {
        for (const std::string &rule : chain.second) {
            // Rules that drop carry no mark and are passed over.
            const size_t at = rule.find(kSetMark);
            if (at == std::string::npos)
                continue;
            const size_t from = at + kSetMark.size();
            // For interface index 2 and the first switch this yields "0x90000/0xffff0000". When
            // the mark ends the line, find returns npos and substr stops at the end of the string.
            marks.insert(rule.substr(from, rule.find(' ', from) - from));
        }
    }
    return marks;
}

} // namespace fw
