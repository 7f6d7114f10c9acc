// iptables_security_apply: the part of iptables_security.sh's start and
// restart that every update runs and that grows with the interfaces. It
// reads the rules in force, lists the interfaces, reads their settings
// files, builds the rule set and applies it, IPv4 then IPv6, starting each
// tool itself: a shell script would pay for an interpreter, for a shell
// around each restore and for a fork around every tool on every run. The
// script keeps the rest of the run (the update in flight, the deletion of
// connections, the putting back on failure, the logging), and its header
// says what the settings and the rules mean.
//
// Usage, by the script alone:
//
//   iptables_security_apply FILTER_CHAIN RAW_CHAIN MARK_MASK CONF_DIR NET_DIR WAIT [IN_FLIGHT]
//
// IN_FLIGHT, when not empty, is the temporary settings file of the update in
// flight, read in place of its interface's settings file. WAIT is the
// restores' -w. On standard output:
//   what the restores printed, their standard error too (any lines)
//   =saved              only when a restore failed: then the output of
//   the rules in force  iptables-save as it was read, the IPv4 rules before
//                       the run
//   =flush
//   the connection marks that were set before and are no longer, one a line
//   =end
// Exit status:
//   0  applied
//   2  a settings file is not a readable file, is malformed or holds a NUL
//      byte: named (with the line) on standard error; nothing was applied
//      and nothing is printed on standard output
//   3  the rules in force could not be read, or an interface's name is not
//      usable in a rule: standard output says which; nothing was applied
//   4  iptables-restore failed; 5 ip6tables-restore failed after the IPv4
//      part went in
//   1  usage
#include "common/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

using tavo::common::UniqueFd;

constexpr char kProgram[] = "iptables_security_apply";
constexpr int kApplied = 0;
constexpr int kUsage = 1;
constexpr int kUnreadable = 2;
constexpr int kNotApplied = 3; // the rules in force unread, or a name unusable
constexpr int kIpv4Failed = 4;
constexpr int kIpv6Failed = 5;
constexpr int kBroken = 6; // the program itself failed (memory); the script fails the run

struct Config {
    std::string filter_chain;
    std::string raw_chain;
    std::string mark_mask;
    std::string conf_dir;
    std::string net_dir;
    std::string wait;
    std::string in_flight;
};

// The switches (0 PPTP, 1 IPsec, 2 L2TP): the suffix of each one's chain and
// its key in the SETTINGS section.
constexpr int kSwitches = 3;
const char *const kSuffix[kSwitches] = {"PPTP", "IPSEC", "L2TP"};
const char *const kKeys[kSwitches] = {"pptp_passthrough_enable", "ipsec_passthrough_enable",
                                      "l2tp_passthrough_enable"};

// How each new connection is sorted into the chain of its switch, once.
// Numbers, not names: iptables-restore looks a name up through NSS. In IPv6
// AH is an extension header, which -p looks past.
struct Sort {
    int sw;
    const char *ipv4;
    const char *ipv6;
};
// clang-format off
const Sort kSorts[] = {
    {0, "-p 6 -m tcp --dport 1723", nullptr},
    {0, "-p 47", nullptr},
    {1, "-p 17 -m udp --dport 500", nullptr},
    {1, "-p 17 -m udp --dport 4500", nullptr},
    {1, "-p 50", nullptr},
    {1, "-p 51", "-m ah"},
    {2, "-p 17 -m udp --dport 1701", nullptr},
};
// clang-format on
constexpr char kHelperMatch[] = "-p 6 -m tcp --dport 1723";

// Bits 16-31 of a connection mark hold ifindex * 4 + switch number.
constexpr unsigned long kMaxMarkedIndex = 8191;

struct Interface {
    std::string name;
    std::string conf;     // its settings file, empty for none
    std::string settings; // what that file holds
    bool gone = false;
    unsigned long ifindex = 0;
    bool on[kSwitches] = {false, false, false};
};

std::string_view Trim(std::string_view s)
{
    constexpr std::string_view kBlanks = " \t\r";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Reads what the regular file open on fd holds: a read shorter than asked
// for is its end.
bool ReadRegular(int fd, std::string &content)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        content.append(buffer, static_cast<size_t>(n));
        if (n < static_cast<ssize_t>(sizeof(buffer)))
            return true;
    }
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Calls line for every line of text, without its newline, the last one also
// when no newline ends it.
template <typename F> void ForEachLine(std::string_view text, F line)
{
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        line(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// ---- the rules in force ----

// What the dumps tell about this script's rules: how many hooks jump to its
// top chain of each table in each family, and which connection marks its
// chains set.
class RulesInForce {
public:
    explicit RulesInForce(const Config &config) : config_(config) {}

    void Read(std::string_view line);
    int Hooks(char family, bool raw) const { return hooks_[family == '6'][raw]; }
    const std::set<std::string> &marks() const { return marks_; }

private:
    enum Table { kOther, kFilter, kRaw };

    bool Mine(std::string_view chain) const;

    const Config &config_;
    char family_ = '4';
    Table table_ = kOther;
    int hooks_[2][2] = {{0, 0}, {0, 0}};
    std::set<std::string> marks_;
};

bool RulesInForce::Mine(std::string_view chain) const
{
    if (table_ == kRaw)
        return chain == config_.raw_chain;
    const std::string_view top = config_.filter_chain;
    if (chain == top)
        return true;
    if (chain.size() <= top.size() + 1 || chain.substr(0, top.size()) != top ||
        chain[top.size()] != '_')
        return false;
    const std::string_view suffix = chain.substr(top.size() + 1);
    return std::any_of(std::begin(kSuffix), std::end(kSuffix),
                       [suffix](const char *s) { return suffix == s; });
}

void RulesInForce::Read(std::string_view line)
{
    if (line.empty() || line[0] == '#')
        return;
    if (line[0] == '=') {
        family_ = line.size() > 1 ? line[1] : '4';
        table_ = kOther;
        return;
    }
    if (line[0] == '*') {
        table_ = line == "*filter" ? kFilter : line == "*raw" ? kRaw : kOther;
        return;
    }
    if (table_ == kOther || line.substr(0, 3) != "-A ")
        return;
    const std::string_view rest = line.substr(3);
    const std::string_view chain = rest.substr(0, rest.find(' '));
    const bool raw = table_ == kRaw;
    if (chain == (raw ? "PREROUTING" : "FORWARD")) {
        const std::string &top = raw ? config_.raw_chain : config_.filter_chain;
        if (rest.substr(chain.size()) == " -j " + top && (family_ == '4' || family_ == '6'))
            ++hooks_[family_ == '6'][raw];
        return;
    }
    if (!Mine(chain))
        return;
    constexpr std::string_view kSetMark = " --set-xmark ";
    const size_t at = line.find(kSetMark);
    if (at == std::string_view::npos)
        return;
    const std::string_view mark = line.substr(at + kSetMark.size());
    marks_.emplace(mark.substr(0, mark.find(' ')));
}

// ---- the interfaces and their settings ----

// Interface names reach the restore input. The kernel allows names that
// iptables reads otherwise ("+" is a wildcard, "!" a negation) or that the
// input would split, so only this conservative form is written into a rule;
// any other name fails the run rather than leave its traffic ungoverned.
bool UsableName(std::string_view name)
{
    if (name.empty() || name.size() > 15 || name[0] == '.' || name[0] == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

// The entries of dir in the order the shell's "dir"/* "dir"/.[!.]*
// "dir"/..?* lists them: each of the three groups sorted on its own. A
// folder that cannot be read lists nothing, as those patterns would.
std::vector<std::string> ListNames(int dir)
{
    std::vector<std::string> groups[3];
    DIR *stream = dir < 0 ? nullptr : ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (stream == nullptr)
        return {};
    while (const dirent *entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const int group = name[0] != '.' ? 0 : name[1] != '.' ? 1 : 2;
        groups[group].emplace_back(name);
    }
    ::closedir(stream);
    std::vector<std::string> names;
    for (auto &group : groups) {
        std::sort(group.begin(), group.end());
        names.insert(names.end(), group.begin(), group.end());
    }
    return names;
}

// The index of the interface name in the folder net: the kernel's, asked by
// name (sock: any socket of the network namespace), or else from its ifindex
// file: false when name is not a folder (/sys/class/net also holds plain
// files, such as bonding_masters). An interface that went away since it was
// listed (a PPP link that dropped) is gone: it gets no rules, as nothing
// enters on it any more. The kernel's answer needs no path walk in sysfs,
// which cost most of a run's own work at 64 interfaces (bench/NOTES.md).
bool ReadIndex(int net, int sock, Interface &iface)
{
    ifreq request{};
    if (sock >= 0 && iface.name.size() < sizeof(request.ifr_name)) {
        std::memcpy(request.ifr_name, iface.name.c_str(), iface.name.size() + 1);
        if (::ioctl(sock, SIOCGIFINDEX, &request) == 0 && request.ifr_ifindex > 0) {
            iface.ifindex =
                std::min(static_cast<unsigned long>(request.ifr_ifindex), kMaxMarkedIndex + 1);
            iface.gone = false;
            return true;
        }
    }
    iface.gone = true;
    const UniqueFd fd(::openat(net, (iface.name + "/ifindex").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid())
        return errno != ENOTDIR && ::fstatat(net, iface.name.c_str(), &st, 0) == 0 &&
               S_ISDIR(st.st_mode);
    char text[32];
    const ssize_t n = ::read(fd.Get(), text, sizeof(text));
    const std::string_view read(text, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string_view first = read.substr(0, read.find('\n'));
    if (first.empty() || first.find_first_not_of("0123456789") != std::string_view::npos)
        return true;
    unsigned long index = 0;
    for (const char c : first)
        index = std::min(index * 10 + static_cast<unsigned long>(c - '0'), kMaxMarkedIndex + 1);
    iface.ifindex = index;
    iface.gone = false;
    return true;
}

// Opens and reads the settings file of iface (its name in the folder conf,
// the update in flight's in place of its own): false, with the file named
// on standard error, when anything but a readable regular file stands
// there (a folder, a dangling link), or nothing where the update in flight
// wrote its file. Opened first, as the core library opens what it reads.
bool ReadConf(int conf, const Config &config, Interface &iface)
{
    std::string file = iface.name + ".conf";
    iface.conf = config.conf_dir + "/" + file;
    if (iface.conf + ".tmp" == config.in_flight) {
        file += ".tmp";
        iface.conf += ".tmp";
    }
    const UniqueFd fd(::openat(conf, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
        ReadRegular(fd.Get(), iface.settings))
        return true;
    const bool missing = !fd.Valid() && errno == ENOENT &&
                         ::fstatat(conf, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (missing && iface.conf != config.in_flight) {
        iface.conf.clear();
        return true;
    }
    std::fprintf(stderr, "%s: not a readable file\n", iface.conf.c_str());
    return false;
}

// The interfaces of net_dir (its folders) and the settings file of each: 0,
// or the run's status with what is wrong reported (see the header).
int ListInterfaces(const Config &config, std::vector<Interface> &interfaces, std::string &out)
{
    const UniqueFd net(::open(config.net_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd conf(::open(config.conf_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (std::string &name : ListNames(net.Get())) {
        Interface iface;
        iface.name = std::move(name);
        if (!ReadIndex(net.Get(), sock.Get(), iface))
            continue;
        if (!UsableName(iface.name)) {
            out = "interface name not usable in a rule: " + iface.name + "\n";
            return kNotApplied;
        }
        if (!ReadConf(conf.Get(), config, iface))
            return kUnreadable;
        interfaces.push_back(std::move(iface));
    }
    return 0;
}

// One line of a settings file, as the core library reads sectioned files:
// false for a malformed one.
bool ReadSettingsLine(std::string_view raw, std::string &section, bool on[kSwitches])
{
    const std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return true;
    if (line[0] == '[') {
        if (line.size() < 2 || line.back() != ']')
            return false;
        const std::string_view name = Trim(line.substr(1, line.size() - 2));
        if (name.empty() || name.find_first_of("[]") != std::string_view::npos)
            return false;
        section.assign(name);
        return true;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || section.empty())
        return false;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty())
        return false;
    for (int s = 0; s < kSwitches; ++s) {
        if (section == "SETTINGS" && key == kKeys[s])
            on[s] = Trim(line.substr(eq + 1)) == "yes";
    }
    return true;
}

// The switches of iface from its settings file; false, with the file and
// line named on standard error, when it is malformed.
bool ReadSettings(Interface &iface)
{
    const std::string_view content = iface.settings;
    std::string section;
    size_t start = 0;
    for (int number = 1; start < content.size(); ++number) {
        const size_t end = std::min(content.find('\n', start), content.size());
        const std::string_view line = content.substr(start, end - start);
        start = end + 1;
        // The core library refuses a file that holds a NUL byte anywhere.
        if (line.find('\0') != std::string_view::npos) {
            std::fprintf(stderr, "%s: NUL byte in a settings file\n", iface.conf.c_str());
            return false;
        }
        if (!ReadSettingsLine(line, section, iface.on)) {
            std::fprintf(stderr, "%s:%d: malformed line\n", iface.conf.c_str(), number);
            return false;
        }
    }
    return true;
}

// ---- the rule set ----

std::string Mark(const Config &config, const Interface &iface, int sw)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx/", (iface.ifindex * 4 + sw + 1) * 65536);
    return text + config.mark_mask;
}

std::string RawPart(const Config &config, const std::vector<Interface> &interfaces, int hooks)
{
    const std::string &chain = config.raw_chain;
    std::string rules = "*raw\n:" + chain + " - [0:0]\n";
    for (const Interface &iface : interfaces) {
        if (iface.on[0] && !iface.gone)
            rules +=
                "-A " + chain + " -i " + iface.name + " " + kHelperMatch + " -j CT --helper pptp\n";
    }
    for (int h = 0; h < hooks; ++h)
        rules += "-D PREROUTING -j " + chain + "\n";
    return rules + "-I PREROUTING 1 -j " + chain + "\nCOMMIT\n";
}

// The filter table of one family; the marks it sets go into marks.
std::string FilterPart(const Config &config, const std::vector<Interface> &interfaces, bool ipv6,
                       int hooks, std::set<std::string> &marks)
{
    const std::string &top = config.filter_chain;
    std::string rules = "*filter\n:" + top + " - [0:0]\n";
    for (const char *suffix : kSuffix)
        rules += ":" + top + "_" + suffix + " - [0:0]\n";
    for (const Sort &sort : kSorts) {
        rules += "-A " + top + " " + (ipv6 && sort.ipv6 ? sort.ipv6 : sort.ipv4) +
                 " -m conntrack --ctstate NEW -j " + top + "_" + kSuffix[sort.sw] + "\n";
    }
    for (int s = 0; s < kSwitches; ++s) {
        const std::string head = "-A " + top + "_" + kSuffix[s] + " -i ";
        for (const Interface &iface : interfaces) {
            if (iface.gone)
                continue;
            if (!iface.on[s]) {
                rules += head + iface.name + " -j DROP\n";
            } else if (iface.ifindex <= kMaxMarkedIndex) {
                const std::string mark = Mark(config, iface, s);
                rules += head + iface.name + " -j CONNMARK --set-xmark " + mark + "\n";
                marks.insert(mark);
            }
        }
    }
    for (int h = 0; h < hooks; ++h)
        rules += "-D FORWARD -j " + top + "\n";
    return rules + "-I FORWARD 1 -j " + top + "\nCOMMIT\n";
}

// posix_spawn's file actions and attributes, destroyed with their owner.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    const bool have_actions = ::posix_spawn_file_actions_init(&actions) == 0;
    const bool have_attr = ::posix_spawnattr_init(&attr) == 0;

    SpawnSetup() = default;
    ~SpawnSetup()
    {
        if (have_attr)
            ::posix_spawnattr_destroy(&attr);
        if (have_actions)
            ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

// Where a tool's standard input and output go (-1: ours), and whether its
// errors go with its output.
struct Redirect {
    int input = -1;
    int output = -1;
    bool errors_to_output = false;
};

// Starts argv[0] (found on PATH, with our environment): its pid, or -1 with
// errno set.
pid_t StartTool(char *const argv[], const Redirect &redirect)
{
    SpawnSetup setup;
    if (!setup.have_actions || !setup.have_attr) {
        errno = ENOMEM;
        return -1;
    }
    sigset_t pipe_signal; // ignored here, not in the tool
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    int rc = ::posix_spawnattr_setsigdefault(&setup.attr, &pipe_signal);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF);
    if (rc == 0 && redirect.input >= 0)
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions, redirect.input, STDIN_FILENO);
    if (rc == 0 && redirect.output >= 0)
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions, redirect.output, STDOUT_FILENO);
    if (rc == 0 && redirect.errors_to_output)
        rc = ::posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (rc == 0)
        rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv, environ);
    errno = rc;
    return rc == 0 ? pid : -1;
}

// True when the tool pid exited 0.
bool Succeeded(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs tool (iptables-save or ip6tables-save) and reads what it prints into
// dump; its errors go to ours. True when it exited 0.
bool Save(const char *tool, std::string &dump)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    std::string name = tool;
    char *argv[] = {name.data(), nullptr};
    const pid_t pid = StartTool(argv, {-1, write_end.Get(), false});
    write_end.Reset();
    if (pid < 0)
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(read_end.Get(), buffer, sizeof(buffer));
        if (n > 0)
            dump.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    read_end.Reset();
    return Succeeded(pid);
}

// Runs tool with rules on its standard input and its output and errors on
// ours; true when it exited 0.
bool Restore(const char *tool, const std::string &wait, const std::string &rules)
{
    std::fflush(stdout); // what we printed comes before what it prints
    std::string args[] = {tool, "-w", wait, "--noflush"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    int ends[2];
    pid_t pid = -1;
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        pid = StartTool(argv, {read_end.Get(), -1, true});
        read_end.Reset();
        // A restore that stopped reading has failed; its status tells.
        if (pid > 0)
            WriteAll(write_end.Get(), rules);
    }
    if (pid <= 0) {
        std::printf("%s: cannot be started: %s\n", tool, std::strerror(errno));
        return false;
    }
    return Succeeded(pid);
}

// The rules in force of both families; false when either cannot be read.
bool ReadRulesInForce(std::string &saved, RulesInForce &before)
{
    std::string saved6;
    if (!Save("iptables-save", saved) || !Save("ip6tables-save", saved6))
        return false;
    ForEachLine(saved, [&before](std::string_view line) { before.Read(line); });
    before.Read("=6");
    ForEachLine(saved6, [&before](std::string_view line) { before.Read(line); });
    return true;
}

// The rule set built from the interfaces and applied, IPv4 first, on the
// rules in force (saved, the IPv4 ones as iptables-save printed them); the
// status of the run (see the header).
int Apply(const Config &config, const std::string &saved, const RulesInForce &before,
          const std::vector<Interface> &interfaces)
{
    std::set<std::string> marks;
    std::string ipv4 = RawPart(config, interfaces, before.Hooks('4', true));
    ipv4 += FilterPart(config, interfaces, false, before.Hooks('4', false), marks);
    int status = kApplied;
    if (!Restore("iptables-restore", config.wait, ipv4)) {
        status = kIpv4Failed;
    } else {
        const std::string ipv6 =
            FilterPart(config, interfaces, true, before.Hooks('6', false), marks);
        if (!Restore("ip6tables-restore", config.wait, ipv6))
            status = kIpv6Failed;
    }
    std::string out;
    if (status != kApplied)
        out = "=saved\n" + saved + (saved.empty() || saved.back() == '\n' ? "" : "\n");
    out += "=flush\n";
    for (const std::string &mark : before.marks()) {
        if (marks.count(mark) == 0)
            out += mark + "\n";
    }
    std::fflush(stdout);
    WriteAll(STDOUT_FILENO, out + "=end\n");
    return status;
}

int Run(const Config &config)
{
    std::string saved;
    RulesInForce before(config);
    if (!ReadRulesInForce(saved, before)) {
        WriteAll(STDOUT_FILENO, "cannot read the rules in force\n");
        return kNotApplied;
    }
    std::vector<Interface> interfaces;
    std::string out;
    const int listed = ListInterfaces(config, interfaces, out);
    if (listed != 0) {
        WriteAll(STDOUT_FILENO, out);
        return listed;
    }
    for (Interface &iface : interfaces) {
        if (!iface.conf.empty() && !ReadSettings(iface))
            return kUnreadable;
    }
    return Apply(config, saved, before, interfaces);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 7 || argc > 8) {
        std::fprintf(stderr,
                     "usage: %s FILTER_CHAIN RAW_CHAIN MARK_MASK CONF_DIR NET_DIR WAIT "
                     "[IN_FLIGHT]\n",
                     kProgram);
        return kUsage;
    }
    // A restore that ends early must not end this program with it.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        const Config config{
            argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8 ? argv[7] : ""};
        return Run(config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return kBroken;
    }
}
