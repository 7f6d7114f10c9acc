/*
 * Sets up the device state a test meets, sends requests to the module, and gathers what comes out
 * of it: answers, log lines, script runs and leftover processes. Requests go through a host loaded
 * once in this process, or through the command-line program. SetUp binds the log receiver before
 * it loads that host, then resets files, links and NAT rules and drains the log. Helpers that
 * mount over a system folder set a flag, by which TearDown unmounts before it reports log lines
 * that nobody took. Files in the record folder, numbered by run from 1, steer the recording script
 * and keep what it saw.
 */
#include "appliance_test.h"

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

namespace appliance {

namespace {

// Stand-in for the firewall-security script. Each run n leaves
// RECORD/run.n (its arguments, then every settings file and every temporary
// settings file as it found them),
// does RECORD/action.n if present, and exits with RECORD/exit.n (default 0).
constexpr char kRecordingScript[] = R"SH(#!/bin/sh
rec=/run/fwtest
conf=/etc/fw_security
n=$(( $(cat "$rec/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$rec/count"
{
    echo "$*"
    for f in "$conf"/*.conf "$conf"/*.conf.tmp; do
        [ -f "$f" ] || continue
        echo "== ${f##*/}"
        cat "$f"
    done
} > "$rec/run.$n"
action=$(cat "$rec/action.$n" 2>/dev/null)
for f in "$conf"/*.conf.tmp; do
    [ -e "$f" ] || continue
    case "$action" in
    rm-tmp) rm -f "$f" ;;
    empty-dir-at-tmp) rm -f "$f"; mkdir "$f" ;;
    dir-at-tmp) rm -f "$f"; mkdir -p "$f/keep" ;;
    dir-at-conf) rm -f "${f%.tmp}"; mkdir -p "${f%.tmp}/keep" ;;
    esac
done
exit "$(cat "$rec/exit.$n" 2>/dev/null || echo 0)"
)SH";

constexpr char kLegacyDump[] = "/usr/sbin/iptables-legacy-save";
// The device's port forwards, as its factory files ship them.
constexpr char kPortForwards[] = "/etc/tavo/port_forwards.rules";
constexpr char kDumpAlternative[] = "/etc/alternatives/iptables-save";

// Returns void because ASSERT_EQ demands it; a failed mount ends this helper, not its caller.
void MountTmpfs(const std::string &where, const std::string &options)
{
    ASSERT_EQ(0, mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()))
        << where << ": " << strerror(errno);
}

// The target of a symbolic link, or an empty string when it cannot be read. readlink writes no
// terminator, so the length comes from its return value.
std::string Link(const std::string &path)
{
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Pids of the processes in this process's mount namespace, itself left out.
std::vector<pid_t> OtherPids()
{
    std::vector<pid_t> pids;
    // The link's text names the namespace, in the form "mnt:[number]"; equal text means the same
    // namespace. A process that ends between the listing and the comparison yields an empty text
    // and is left out.
    const std::string own_ns = Link("/proc/self/ns/mnt");
    const pid_t self = getpid();
    for (const std::string &name : ListDir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        // A zombie has no namespace left to compare, and holds nothing.
        if (pid != self && Link("/proc/" + name + "/ns/mnt") == own_ns)
            pids.push_back(pid);
    }
    return pids;
}

void Unmount(const std::string &where)
{
    // MNT_DETACH takes the mount away at once even while something still uses it. EXPECT lets the
    // rest of the teardown go on after a failure.
    EXPECT_EQ(0, umount2(where.c_str(), MNT_DETACH)) << where << ": " << strerror(errno);
}

} // namespace

TAVO::ModuleHost &ApplianceTest::Host()
{
    // Built on the first call and never deleted, so no destructor runs at program exit. If no
    // module loads, the test that made this first call gets the failure; later ones receive the
    // same host.
    static TAVO::ModuleHost *host = [] {
        auto *h = new TAVO::ModuleHost();
        if (h->LoadDirectory(ModulesDir()) < 1)
            ADD_FAILURE() << "no module loaded from " << ModulesDir();
        return h;
    }();
    return *host;
}

SyslogReceiver &ApplianceTest::Syslog()
{
    static SyslogReceiver *receiver = new SyslogReceiver();
    return *receiver;
}

// Throws when the socket cannot be made or bound, since without it no log check would mean
// anything. SOCK_NONBLOCK is what lets Drain stop once the queue is empty.
SyslogReceiver::SyslogReceiver()
{
    fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_.Valid())
        throw std::runtime_error("socket: " + std::string(strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    // bind fails when the path already exists, so an earlier socket file has to go first.
    unlink(addr.sun_path);
    if (bind(fd_.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
        throw std::runtime_error("bind /dev/log: " + std::string(strerror(errno)));
    // Sending to a Unix socket needs write permission on its file; this gives it to processes of
    // other users too.
    chmod(addr.sun_path, 0666);
}

// Reads one datagram per log line until recv fails, which on this non-blocking socket is how an
// empty queue shows.
std::vector<LogLine> SyslogReceiver::Drain()
{
    std::vector<LogLine> lines;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd_.Get(), buf, sizeof(buf), 0);
        if (n < 0)
            break;
        std::string raw(buf, static_cast<size_t>(n));
        // A datagram without a "<PRI>" head keeps priority -1 and its whole raw text.
        LogLine line{-1, raw};
        // "<PRI>Mmm dd hh:mm:ss ident[pid]: message"
        const size_t close_pri = raw.find('>');
        if (raw.size() > 0 && raw[0] == '<' && close_pri != std::string::npos) {
            line.priority = std::stoi(raw.substr(1, close_pri - 1));
            // The timestamp takes 15 characters, so the search starts at the space behind it. In
            // "<11>Jan  1 00:00:00 app[7]: a: b" the '>' is at 3 and the search begins at 19; the
            // first ": " ends the ident, and the message is "a: b".
            const size_t colon = raw.find(": ", close_pri + 16);
            if (colon != std::string::npos)
                line.message = raw.substr(colon + 2);
        }
        lines.push_back(line);
    }
    return lines;
}

void MustRun(const std::vector<std::string> &argv)
{
    const CommandResult r = RunCommand(argv);
    std::string line;
    for (const auto &a : argv)
        line += a + " ";
    ASSERT_EQ(0, r.status) << line << "\n" << r.out << r.err;
}

std::vector<std::string> OtherProcesses()
{
    std::vector<std::string> found;
    for (const pid_t pid : OtherPids()) {
        std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        // The kernel separates arguments by NUL bytes, which would garble a failure message;
        // "sleep", "5" becomes "sleep 5 ".
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        found.push_back(std::to_string(pid) + ": " + cmdline);
    }
    return found;
}

std::vector<std::string> AwaitNoOtherProcess()
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        std::vector<std::string> left = OtherProcesses();
        // The list is taken before the clock is read, so the result is what the last look found,
        // and an empty one means that none was left.
        if (left.empty() || std::chrono::steady_clock::now() > deadline)
            return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Sends the signal without waiting for the processes to go; AwaitNoOtherProcess can be called for
// that.
void KillOtherProcesses()
{
    for (const pid_t pid : OtherPids())
        kill(pid, SIGKILL);
}

// Builds the pattern piece by piece, anchored at both ends: "%s:%d bad %s" becomes
// "^TAVO\.Core\.Security\.VPNPassthrough:[0-9]+ bad .*$".
std::string FormatPattern(const std::string &format)
{
    std::string pattern = "^";
    size_t i = 0;
    if (format.rfind("%s:%d ", 0) == 0) {
        pattern += "TAVO\\.Core\\.Security\\.VPNPassthrough:[0-9]+ ";
        // Skips the six characters of "%s:%d ", which the fixed prefix has covered.
        i = 6;
    }
    for (; i < format.size(); ++i) {
        if (format.compare(i, 2, "%d") == 0) {
            pattern += "-?[0-9]+";
            // The loop's own increment moves past one character, so each branch adds the rest: one
            // more for "%d" and "%s", three more for "%04X".
            ++i;
        } else if (format.compare(i, 2, "%s") == 0) {
            pattern += ".*";
            ++i;
        } else if (format.compare(i, 4, "%04X") == 0) {
            // Four is a minimum width in printf, so 0x1F gives "001F" but 0x12345 gives five
            // digits.
            pattern += "[0-9A-F]{4,}";
            i += 3;
        } else {
            const char c = format[i];
            // Characters with a meaning in regular expressions get a backslash, so that a dot or
            // bracket in the format matches just itself.
            if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
                pattern += '\\';
            pattern += c;
        }
    }
    return pattern + "$";
}

std::string ModulesDir() { return TAVO_TEST_MODULES_DIR; }
std::string BinDir() { return TAVO_TEST_BIN_DIR; }
std::string FiuLibDir() { return TAVO_TEST_FIU_LIB_DIR; }
bool HaveFiu() { return TAVO_TEST_HAVE_FIU; }

std::string Encode(const TAVO::Answer &answer) { return TAVO::EncodeAnswer(answer); }

Json::Value Switches(bool pptp, bool ipsec, bool l2tp)
{
    Json::Value v(Json::objectValue);
    v["pptp_passthrough_enable"] = pptp;
    v["ipsec_passthrough_enable"] = ipsec;
    v["l2tp_passthrough_enable"] = l2tp;
    return v;
}

Json::Value AdapterParams(const std::string &adapter)
{
    Json::Value params(Json::objectValue);
    params["adapter"] = adapter;
    return params;
}

Json::Value SetParams(const std::string &adapter, bool pptp, bool ipsec, bool l2tp)
{
    Json::Value params = Switches(pptp, ipsec, l2tp);
    params["adapter"] = adapter;
    return params;
}

// Compared byte for byte, so key order and the final newline count. For (true, false, true) the
// three lines end in yes, no, yes.
std::string SettingsText(bool pptp, bool ipsec, bool l2tp)
{
    auto yn = [](bool on) { return on ? "yes" : "no"; };
    return std::string("[SETTINGS]\npptp_passthrough_enable=") + yn(pptp) +
           "\nipsec_passthrough_enable=" + yn(ipsec) + "\nl2tp_passthrough_enable=" + yn(l2tp) +
           "\n";
}

void ApplianceTest::SetUp()
{
    Syslog(); // bound before anything can log
    Host();
    SetPlatformInfo("support_net_topology=yes\nnet_topology=router\n");
    // Leaves sysconf and its contents in place; the mkdir after the loop creates it where it is
    // missing and otherwise fails harmlessly.
    for (const auto &name : ListDir(kConfDir)) {
        if (name != "sysconf")
            RemoveTree(std::string(kConfDir) + "/" + name);
    }
    mkdir((std::string(kConfDir) + "/sysconf").c_str(), 0755);
    InstallRecordingScript();
    // Removing the folder also removes the run counter, so the script numbers its runs from 1
    // again in each test.
    RemoveTree(kRecordDir);
    ASSERT_EQ(0, mkdir(kRecordDir, 0755));
    SetDumpCommand(kLegacyDump);
    SetDnatRule(true);
    // Empties the queue of what the setup itself and late senders logged, so that ExpectLogs
    // counts from here.
    TakeLogs();
}

// The flags need no reset, as the test framework makes a new fixture object for each test. The
// mounts come off first, so the next SetUp works on the real folders.
void ApplianceTest::TearDown()
{
    if (proc_replaced_)
        Unmount("/proc");
    if (sys_replaced_)
        Unmount("/sys");
    if (conf_fs_mounted_)
        Unmount(kConfDir);
    // A test that logged more than it checked fails here, not in the next test.
    const auto left = TakeLogs();
    for (const auto &line : left)
        ADD_FAILURE() << "unexpected log line: " << line.message;
}

CommandResult ApplianceTest::CallCli(const std::vector<std::string> &args,
                                     const std::string &fiu_point)
{
    std::vector<std::string> argv;
    if (!fiu_point.empty()) {
        // env stands behind fiu-run so that the library path applies to the program under test and
        // not to fiu-run itself.
        argv = {"fiu-run",
                "-f",
                "",
                "-c",
                "enable name=" + fiu_point,
                "env",
                "LD_LIBRARY_PATH=" + FiuLibDir()};
    }
    argv.insert(argv.end(), {BinDir() + "/tavo-webapi", "call", "--modules", ModulesDir()});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

TAVO::Answer ApplianceTest::Call(const std::string &api, const std::string &method,
                                 const Json::Value &params)
{
    TAVO::Request request;
    request.api = api;
    request.version = 1;
    request.method = method;
    request.params = params;
    return Host().Call(request);
}

TAVO::Answer ApplianceTest::Get(const std::string &adapter)
{
    return Call(kSettingsApi, "get", AdapterParams(adapter));
}

TAVO::Answer ApplianceTest::Set(const std::string &adapter, bool pptp, bool ipsec, bool l2tp)
{
    return Call(kSettingsApi, "set", SetParams(adapter, pptp, ipsec, l2tp));
}

namespace {

// The authentication facility's lines (the host's audit trail, its
// throttling), kept apart from the module's and the host's errors.
std::vector<LogLine> &AuthLines()
{
    // Lines stay here until TakeAuthLines fetches them, across any number of TakeLogs calls.
    static std::vector<LogLine> lines;
    return lines;
}

} // namespace

std::vector<LogLine> ApplianceTest::TakeLogs()
{
    std::vector<LogLine> others;
    // The low three bits of a priority are its severity and the rest its facility. 83 & ~7 is 80,
    // LOG_AUTHPRIV, and goes to AuthLines; 11 & ~7 is 8 and goes to the others, as does the -1 of
    // a line without a priority.
    for (LogLine &line : Syslog().Drain())
        ((line.priority & ~7) == LOG_AUTHPRIV ? AuthLines() : others).push_back(std::move(line));
    return others;
}

std::vector<LogLine> ApplianceTest::TakeAuthLines()
{
    // Called to sort new arrivals into AuthLines; the other lines it returns are dropped, so a
    // test that checks those must take them first.
    TakeLogs();
    std::vector<LogLine> lines;
    lines.swap(AuthLines());
    return lines;
}

void ApplianceTest::ExpectLogs(const std::vector<std::string> &formats)
{
    const auto lines = TakeLogs();
    std::string seen;
    for (const auto &line : lines)
        seen += "  " + line.message + "\n";
    // Has to stop the check on a mismatch, because the loop below indexes both lists by the same
    // i.
    ASSERT_EQ(formats.size(), lines.size()) << "log lines:\n" << seen;
    for (size_t i = 0; i < formats.size(); ++i) {
        // Masks out the facility: the severity must be LOG_ERR for the line to pass, whichever
        // facility logged it.
        EXPECT_EQ(LOG_ERR, lines[i].priority & 7) << lines[i].message;
        EXPECT_TRUE(std::regex_match(lines[i].message, std::regex(FormatPattern(formats[i]))))
            << "line " << i << ": " << lines[i].message << "\n  expected format: " << formats[i];
    }
}

void ApplianceTest::SetPlatformInfo(const std::string &content)
{
    // Clears whatever stands at the path, a folder included, before the file is written.
    RemoveTree(kInfoFile);
    WriteFile(kInfoFile, content);
}

void ApplianceTest::SetDnatRule(bool present)
{
    // Flushing first keeps repeated calls from stacking the same rules in PREROUTING; --noflush
    // then leaves the rest of the loaded tables as they are.
    MustRun({"iptables", "-w", "-t", "nat", "-F", "PREROUTING"});
    if (present)
        MustRun({"iptables-restore", "-w", "--noflush", kPortForwards});
}

void ApplianceTest::SetTableList(const char *content)
{
    // Mounts once per test, since TearDown unmounts once and a second mount would stay behind.
    // From then on /proc has no process entries, so OtherProcesses returns an empty list.
    if (!proc_replaced_) {
        MountTmpfs("/proc", "mode=0755,size=64k");
        proc_replaced_ = true;
        ASSERT_EQ(0, mkdir("/proc/net", 0755));
    }
    if (content != nullptr)
        WriteFile("/proc/net/ip_tables_names", content);
    else
        unlink("/proc/net/ip_tables_names");
}

void ApplianceTest::SetDumpCommand(const std::string &path)
{
    // symlink does not replace an existing name, so the old link goes first.
    unlink(kDumpAlternative);
    ASSERT_EQ(0, symlink(path.c_str(), kDumpAlternative)) << strerror(errno);
}

// The content lies in a file of its own that the tool prints, so it needs no shell quoting.
void ApplianceTest::SetFakeDump(const std::string &content)
{
    const std::string data = std::string(kRecordDir) + "/dump.txt";
    const std::string tool = std::string(kRecordDir) + "/iptables-save";
    WriteFile(data, content);
    // Records its arguments, prints the dump, and notes that all of it was
    // taken: a reader that stopped early would have killed it by SIGPIPE.
    WriteFile(tool,
              "#!/bin/sh\necho \"$*\" > " + std::string(kRecordDir) + "/dump.args\ncat " + data +
                  " || exit 1\ntouch " + std::string(kRecordDir) + "/dump.done\n",
              0755);
    SetDumpCommand(tool);
}

// An empty file system over /sys leaves no class/net below it. Call it once per test, as TearDown
// takes off one mount.
void ApplianceTest::HideInterfaces()
{
    MountTmpfs("/sys", "mode=0755,size=64k");
    sys_replaced_ = true;
}

void ApplianceTest::SmallConfFs(size_t bytes, int inodes)
{
    // Read before the mount hides the folder, and written back into the new file system
    // afterwards. The script and sysconf take part of the size and of the inodes, so a test's
    // limits must leave room for them.
    const std::string script = ReadFile(kScript);
    std::string options = "mode=0755,size=" + std::to_string(bytes);
    if (inodes > 0)
        options += ",nr_inodes=" + std::to_string(inodes);
    MountTmpfs(kConfDir, options);
    conf_fs_mounted_ = true;
    ASSERT_EQ(0, mkdir((std::string(kConfDir) + "/sysconf").c_str(), 0755));
    WriteFile(kScript, script, 0755);
}

void ApplianceTest::InstallRecordingScript() { WriteFile(kScript, kRecordingScript, 0755); }

int ApplianceTest::ScriptRuns()
{
    const std::string count = ReadFile(std::string(kRecordDir) + "/count");
    // The script writes the counter on its first run, so nothing to read means no run yet.
    return count.empty() ? 0 : std::stoi(count);
}

std::string ApplianceTest::ScriptRun(int n)
{
    return ReadFile(std::string(kRecordDir) + "/run." + std::to_string(n));
}

// Must be set before the run in question: ScriptExit(2, 1) lets the first run succeed and makes
// the second exit with 1.
void ApplianceTest::ScriptExit(int run, int status)
{
    WriteFile(std::string(kRecordDir) + "/exit." + std::to_string(run), std::to_string(status));
}

// The script applies the action to the *.conf.tmp files it finds during that run; when there are
// none, it changes nothing.
void ApplianceTest::ScriptAction(int run, const std::string &action)
{
    WriteFile(std::string(kRecordDir) + "/action." + std::to_string(run), action);
}

std::string ApplianceTest::ConfPath(const std::string &ifname) const
{
    return std::string(kConfDir) + "/" + ifname + ".conf";
}

// For "eth0" the name ends in "eth0.conf.tmp", which fits the *.conf.tmp pattern that the
// recording script looks for.
std::string ApplianceTest::TmpPath(const std::string &ifname) const
{
    return ConfPath(ifname) + ".tmp";
}

} // namespace appliance
