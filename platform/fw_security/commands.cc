// The program's commands: start and restart, stop, status.
#include "rule_set.h"
#include "transaction.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>

namespace fw {
namespace {

constexpr char kTmpSuffix[] = ".conf.tmp";

bool IsTmpName(const std::string &name)
{
    const std::string suffix = kTmpSuffix;
    return name[0] != '.' && name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The temporary file of the update in flight, if any, for a restart: the
// one written last (the newest, the first by name among equals). Older
// ones are leftovers of updates that were cut off, removed, not applied; at
// boot (start) no update is in flight. Why the newest is the one in flight:
// the update's protocol, in docs/reliability.md.
std::string PickInFlight(const Config &config, bool restart)
{
    std::vector<std::tuple<struct timespec, std::string, bool>> found;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(config.conf_dir.c_str()), closedir);
    for (const dirent *entry; dir && (entry = readdir(dir.get())) != nullptr;) {
        const std::string name = entry->d_name;
        struct stat st;
        if (!IsTmpName(name) || lstat((config.conf_dir + "/" + name).c_str(), &st) != 0)
            continue;
        struct stat target = st;
        stat((config.conf_dir + "/" + name).c_str(), &target); // ls -t looks through a link
        // A folder at the path is no leftover of an update; leave it be.
        const bool removable = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
        found.emplace_back(target.st_mtim, name, removable);
    }
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        const timespec &x = std::get<0>(a), &y = std::get<0>(b);
        if (x.tv_sec != y.tv_sec || x.tv_nsec != y.tv_nsec)
            return x.tv_sec > y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec > y.tv_nsec);
        return std::get<1>(a) < std::get<1>(b);
    });
    const std::string in_flight = restart && !found.empty() ? std::get<1>(found.front()) : "";
    for (const auto &leftover : found) {
        const std::string path = config.conf_dir + "/" + std::get<1>(leftover);
        if (std::get<1>(leftover) != in_flight && std::get<2>(leftover) &&
            unlink(path.c_str()) != 0)
            Log(LOG_WARNING, "cannot remove the leftover " + path);
    }
    return in_flight;
}

// The marks set before and no longer.
std::set<std::string> GoneMarks(const RulesInForce &before, const std::set<std::string> &now)
{
    std::set<std::string> gone;
    for (const SavedFamily *family : {&before.ipv4, &before.ipv6}) {
        for (const std::string &mark : MarksOf(*family)) {
            if (!now.count(mark))
                gone.insert(mark);
        }
    }
    return gone;
}

// The removal of what family has in table t ("" when it has none of it):
// the hooks, then the chains emptied, so that no chain is deleted while a
// jump leads to it, then deleted.
std::string Removal(const SavedFamily &family, Table t)
{
    const SavedTable &table = family.tables[t];
    if (table.hooks.empty() && table.chains.empty())
        return "";
    std::string rules = std::string("*") + kLayout[t].name + "\n";
    for (size_t h = 0; h < table.hooks.size(); ++h)
        rules += std::string("-D ") + kLayout[t].builtin + " -j " + kLayout[t].top + "\n";
    for (const char *op : {"-F ", "-X "}) {
        for (const std::string &c : ChainsOf(t)) {
            if (table.chains.count(c))
                rules += op + c + "\n";
        }
    }
    return rules + "COMMIT\n";
}

// The kernel makes the table lists root's alone (0440) when ip_tables and
// ip6_tables load, which the start run by root at boot is the first to do.
// The group that may write the settings (the web API service's) may read
// them: the service tells from them whether the device has a NAT table,
// and its runs of this program read the rules in force. A folder of root's
// group changes nothing.
void ShareTableLists(const Config &config)
{
    struct stat dir;
    if (geteuid() != 0 || stat(config.conf_dir.c_str(), &dir) != 0 || dir.st_gid == 0)
        return;
    for (const std::string &list : config.table_lists) {
        if (chown(list.c_str(), static_cast<uid_t>(-1), dir.st_gid) != 0 && errno != ENOENT)
            Log(LOG_WARNING, "cannot give " + list + " the group of " + config.conf_dir + ": " +
                                 std::strerror(errno));
    }
}

int ApplySettings(const Config &config, bool restart)
{
    const std::string in_flight = PickInFlight(config, restart);
    RulesInForce before;
    if (!ReadRulesInForce(&before))
        return Fail(kFailed, "cannot read the rules in force");
    std::vector<Interface> interfaces;
    std::string error;
    const int read = ReadInterfaces(config, in_flight, &interfaces, &error);
    if (read == kUnreadable)
        return Fail(kUnreadable, "cannot read the settings files in " + config.conf_dir);
    if (read != kDone)
        return Fail(read, error);
    std::set<std::string> marks;
    const std::string ipv4 = BuildRules(interfaces, false, before.ipv4, &marks);
    const std::string ipv6 = BuildRules(interfaces, true, before.ipv6, &marks);
    const int applied = Apply(config, before, ipv4, ipv6);
    if (applied == kDone) {
        RecordApplied(config);
        FlushMarks(GoneMarks(before, marks));
    }
    return applied;
}

} // namespace

int Start(const Config &config, bool restart)
{
    // Whatever the rules' fate: reading them loaded the tables.
    const int status = ApplySettings(config, restart);
    ShareTableLists(config);
    return status;
}

int Stop(const Config &config)
{
    RulesInForce before;
    if (!ReadRulesInForce(&before))
        return Fail(kFailed, "cannot read the rules in force");
    const int stopped =
        Apply(config, before, Removal(before.ipv4, kRaw) + Removal(before.ipv4, kFilter),
              Removal(before.ipv6, kRaw) + Removal(before.ipv6, kFilter));
    if (stopped == kDone)
        ForgetApplied(config);
    return stopped;
}

int Status(const Config &)
{
    RulesInForce rules;
    if (!ReadRulesInForce(&rules))
        return Fail(kFailed, "cannot read the rules in force");
    for (const std::string &line : rules.ipv4.lines)
        std::printf("%s\n", line.c_str());
    for (const std::string &line : rules.ipv6.lines)
        std::printf("-6 %s\n", line.c_str());
    return std::fflush(stdout) == 0 ? kDone : kFailed;
}

} // namespace fw
