// What the settings mean. For every interface of /sys/class/net the switches
// come from /etc/fw_security/<if>.conf, or from <if>.conf.tmp when that is
// the temporary file of the update in flight (transaction.cc picks it). The
// files are read by the core library, as every reader of them does; the
// switches are the keys pptp_passthrough_enable, ipsec_passthrough_enable
// and l2tp_passthrough_enable of section SETTINGS, and only the value "yes"
// is on. A missing file, section or key is off.
//
// A switch governs new connections that enter the appliance on its
// interface and are forwarded (after the NAT lookup), in IPv4 and in IPv6:
//   PPTP   TCP port 1723 and GRE
//   IPsec  UDP ports 500 and 4500, ESP and AH
//   L2TP   UDP port 1701
// Off: they are dropped. On: they are left to the rest of the forward path,
// and for PPTP over IPv4 the pptp conntrack helper is attached to TCP 1723
// entering on the interface, so that the GRE of a call is tracked and NATed.
// Only new connections are matched, so replies of admitted connections
// pass. The kernel's pptp helper is IPv4's alone: the GRE of an IPv6 call
// is, in each direction, a connection of its own, governed by the switch of
// the interface it enters on.
//
// Frames bridged between two ports of a bridge enter on the bridge too,
// when the device hands bridged frames to iptables (br_netfilter): the
// switches of a bridge govern what it bridges as well as what it routes.
// Those of a bridge port govern nothing.
//
// The rule set, in filter: chain VPN_PASSTHROUGH, hooked as the first rule
// of FORWARD, sorts each new connection by its protocol, once, into the
// chain of its switch (VPN_PASSTHROUGH_PPTP, _IPSEC, _L2TP); that chain
// holds for every interface either a DROP (off) or a connection mark (on),
// so the rules of an interface carry no protocol or port match, which
// iptables-restore would parse again for every interface. In raw, IPv4
// only: chain VPN_PASSTHROUGH_HELPER, hooked first in PREROUTING, with the
// helper rules. Every admitted connection is marked: bits 16-31 of its
// connection mark become ifindex * 4 + switch (1 PPTP, 2 IPsec, 3 L2TP), so
// that switching off can cut it (conntrack.cc).
#include "rule_set.h"

#include <tavo/tlibc.h>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace fw {
namespace {

using tavo::common::UniqueFd;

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
const Sort kSorts[] = {
    {0, "-p 6 -m tcp --dport 1723", nullptr},
    {0, "-p 47", nullptr},
    {1, "-p 17 -m udp --dport 500", nullptr},
    {1, "-p 17 -m udp --dport 4500", nullptr},
    {1, "-p 50", nullptr},
    {1, "-p 51", "-m ah"},
    {2, "-p 17 -m udp --dport 1701", nullptr},
};
constexpr char kHelperMatch[] = "-p 6 -m tcp --dport 1723";
constexpr char kMarkMask[] = "0xffff0000";

// Interface names reach the restore input. The kernel allows names that
// iptables reads otherwise ("+" is a wildcard, "!" a negation) or that the
// input would split, so only this conservative form is written into a
// rule; any other name fails the run rather than leave its traffic
// ungoverned.
bool UsableName(const std::string &name)
{
    if (name.empty() || name.size() > 15 || name[0] == '.' || name[0] == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

// The entries of dir in the order the shell's patterns *, .[!.]* and ..?*
// list them: each of the three groups sorted by byte on its own. A folder
// that cannot be read lists nothing, as those patterns would.
std::vector<std::string> ListNames(const std::string &dir)
{
    std::vector<std::string> groups[3];
    const std::unique_ptr<DIR, int (*)(DIR *)> stream(opendir(dir.c_str()), closedir);
    for (const dirent *entry; stream && (entry = readdir(stream.get())) != nullptr;) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        groups[name[0] != '.' ? 0 : name[1] != '.' ? 1 : 2].push_back(name);
    }
    std::vector<std::string> names;
    for (auto &group : groups) {
        std::sort(group.begin(), group.end());
        names.insert(names.end(), group.begin(), group.end());
    }
    return names;
}

// The index of iface from its ifindex file in net (an open folder): false
// when the name is not a folder there (/sys/class/net also holds plain
// files, such as bonding_masters). A folder without a readable index is an
// interface that went away (gone).
bool IndexFromFile(int net, Interface *iface)
{
    iface->gone = true;
    const UniqueFd fd(openat(net, (iface->name + "/ifindex").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid())
        return errno != ENOTDIR && fstatat(net, iface->name.c_str(), &st, 0) == 0 &&
               S_ISDIR(st.st_mode);
    char text[32];
    const ssize_t n = read(fd.Get(), text, sizeof(text));
    const std::string got(text, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string first = got.substr(0, got.find('\n'));
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos)
        return true;
    unsigned long index = 0;
    for (const char c : first)
        index = std::min(index * 10 + static_cast<unsigned long>(c - '0'), kMaxMarkedIndex + 1);
    iface->ifindex = index;
    iface->gone = false;
    return true;
}

// The index of iface: the kernel's, asked by name (sock: any socket of the
// network namespace), which needs no path walk in sysfs, or else its
// ifindex file. False when it is no interface.
bool ReadIndex(int net, int sock, Interface *iface)
{
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    if (sock >= 0 && iface->name.size() < sizeof(request.ifr_name)) {
        std::memcpy(request.ifr_name, iface->name.c_str(), iface->name.size() + 1);
        if (ioctl(sock, SIOCGIFINDEX, &request) == 0 && request.ifr_ifindex > 0) {
            iface->ifindex =
                std::min(static_cast<unsigned long>(request.ifr_ifindex), kMaxMarkedIndex + 1);
            return true;
        }
    }
    return IndexFromFile(net, iface);
}

// The keys of a settings file's section; the core library may move the
// hash as it grows.
struct SettingsKeys {
    TLIBCSzHash *hash = TLIBCSzHashAlloc(8);
    SettingsKeys() = default;
    SettingsKeys(const SettingsKeys &) = delete;
    SettingsKeys &operator=(const SettingsKeys &) = delete;
    ~SettingsKeys() { TLIBCSzHashFree(hash); }
};

// The switches of iface from its settings file, named in the report when
// it cannot be read: anything but a readable regular file (a folder, a
// dangling link, a FIFO), a malformed file, or nothing where the update in
// flight wrote its file.
bool ReadSettings(const Config &config, const std::string &in_flight, Interface *iface)
{
    const std::string file = iface->name + ".conf";
    const bool flying = in_flight == file + ".tmp";
    const std::string path = config.conf_dir + "/" + (flying ? in_flight : file);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT && !flying)
        return true;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: not a readable file\n", path.c_str());
        return false;
    }
    SettingsKeys keys;
    const int found =
        keys.hash == nullptr ? -1 : TLIBCFileGetSection(path.c_str(), "SETTINGS", &keys.hash);
    if (found < 0) {
        if (TLIBCErrGet() == TLIBC_E_FORMAT)
            std::fprintf(stderr, "%s:%d: malformed line\n", path.c_str(), TLIBCErrorGetInputLine());
        else
            std::fprintf(stderr, "%s: not a readable file\n", path.c_str());
        return false;
    }
    for (int s = 0; s < kSwitches && found > 0; ++s) {
        const char *value = TLIBCSzHashGetValue(keys.hash, kKeys[s]);
        iface->on[s] = value != nullptr && std::strcmp(value, "yes") == 0;
    }
    return true;
}

} // namespace

int ReadInterfaces(const Config &config, const std::string &in_flight,
                   std::vector<Interface> *interfaces, std::string *error)
{
    const UniqueFd net(open(config.net_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (const std::string &name : ListNames(config.net_dir)) {
        Interface iface;
        iface.name = name;
        if (!ReadIndex(net.Get(), sock.Get(), &iface))
            continue;
        if (!UsableName(name)) {
            *error = "interface name not usable in a rule: " + name;
            return kFailed;
        }
        if (!ReadSettings(config, in_flight, &iface))
            return kUnreadable;
        interfaces->push_back(iface);
    }
    return kDone;
}

namespace {

std::string MarkOf(const Interface &iface, int s)
{
    char number[32];
    std::snprintf(number, sizeof(number), "0x%lx/",
                  (iface.ifindex * 4 + static_cast<unsigned long>(s) + 1) * 65536);
    return number + std::string(kMarkMask);
}

// Every hook in force removed and one put first: the hook comes first, once.
void AddHooks(std::string *rules, Table t, const SavedFamily &before)
{
    const TableLayout &layout = kLayout[t];
    for (size_t h = 0; h < before.tables[t].hooks.size(); ++h)
        *rules += std::string("-D ") + layout.builtin + " -j " + layout.top + "\n";
    *rules += std::string("-I ") + layout.builtin + " 1 -j " + layout.top + "\nCOMMIT\n";
}

void AddRaw(std::string *rules, const std::vector<Interface> &interfaces, const SavedFamily &before)
{
    const std::string chain = kLayout[kRaw].top;
    *rules += "*raw\n:" + chain + " - [0:0]\n";
    for (const Interface &iface : interfaces) {
        if (iface.on[0] && !iface.gone)
            *rules +=
                "-A " + chain + " -i " + iface.name + " " + kHelperMatch + " -j CT --helper pptp\n";
    }
    AddHooks(rules, kRaw, before);
}

// The rule of iface in the chain of switch s: a drop, or the mark it sets.
void AddSwitchRule(std::string *rules, const Interface &iface, int s, std::set<std::string> *marks)
{
    const std::string head = "-A " + SwitchChain(s) + " -i " + iface.name;
    if (!iface.on[s]) {
        *rules += head + " -j DROP\n";
    } else if (iface.ifindex <= kMaxMarkedIndex) {
        const std::string mark = MarkOf(iface, s);
        *rules += head + " -j CONNMARK --set-xmark " + mark + "\n";
        marks->insert(mark);
    }
}

} // namespace

std::string BuildRules(const std::vector<Interface> &interfaces, bool ipv6,
                       const SavedFamily &before, std::set<std::string> *marks)
{
    std::string rules;
    if (!ipv6)
        AddRaw(&rules, interfaces, before);
    const std::string top = kLayout[kFilter].top;
    rules += "*filter\n";
    for (const std::string &chain : ChainsOf(kFilter))
        rules += ":" + chain + " - [0:0]\n";
    for (const Sort &sort : kSorts)
        rules += "-A " + top + " " + (ipv6 && sort.ipv6 ? sort.ipv6 : sort.ipv4) +
                 " -m conntrack --ctstate NEW -j " + SwitchChain(sort.sw) + "\n";
    for (int s = 0; s < kSwitches; ++s) {
        for (const Interface &iface : interfaces) {
            if (!iface.gone)
                AddSwitchRule(&rules, iface, s, marks);
        }
    }
    AddHooks(&rules, kFilter, before);
    return rules;
}

} // namespace fw
