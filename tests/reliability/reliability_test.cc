/*
 * Reads the appliance's state from outside and tells whether it agrees with the switches that
 * should hold. ReadSettings classes a settings file by ParseSettings' strict form, and
 * LibraryReads asks the library about the same kind of file. RulesFor builds the rules that a map
 * of switches calls for, RulesInForce collects the installed ones, and RulesDiff words the
 * difference. RawHttp sends one request with Send, then Await gathers bytes until Parse finds a
 * whole answer. The fixture starts from kInterfaces on an idle appliance and checks the logs at
 * the end.
 */
#include "reliability_test.h"

#include "text.h"

#include <tavo/tlibc.h>

#include <json/reader.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace reliability {
namespace {

using firewall::kFilterChain;
using firewall::kRawChain;
using testsupport::Lines;

// The order matters: ParseSettings and LibraryReads build a Switches by position from it, 0 for
// PPTP, 1 for IPsec, 2 for L2TP. The chains below count from 1 instead, with an empty slot 0.
constexpr const char *kKeys[] = {"pptp_passthrough_enable", "ipsec_passthrough_enable",
                                 "l2tp_passthrough_enable"};
// The chain each switch's connections are sorted into (1 PPTP, 2 IPsec, 3 L2TP).
constexpr const char *kSwitchChains[] = {nullptr, "VPN_PASSTHROUGH_PPTP", "VPN_PASSTHROUGH_IPSEC",
                                         "VPN_PASSTHROUGH_L2TP"};
// The marks use the upper 16 bits only. The text must match what iptables-save prints, as RulesFor
// compares whole lines.
constexpr char kMarkMask[] = "0xffff0000";

const char *YesNo(bool on) { return on ? "yes" : "no"; }

bool IsDirectory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Lower(std::string text)
{
    // tolower is undefined for a negative value other than EOF, so a char above 127 has to pass
    // through unsigned char first.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::string Switches::Text() const
{
    return std::string("pptp=") + YesNo(pptp) + " ipsec=" + YesNo(ipsec) + " l2tp=" + YesNo(l2tp);
}

std::string SettingsText(const Switches &s)
{
    return appliance::SettingsText(s.pptp, s.ipsec, s.l2tp);
}

Json::Value SetParams(const std::string &adapter, const Switches &s)
{
    return appliance::SetParams(adapter, s.pptp, s.ipsec, s.l2tp);
}

// Accepts only a file the module could have written, so that a torn or mixed write is told from a
// good one. Go by the return value: on the last check *value is already filled in when false is
// returned.
bool ParseSettings(const std::string &content, Switches *value, std::string *why)
{
    const std::vector<std::string> lines = Lines(content);
    if (content.empty() || content.back() != '\n') {
        *why = "does not end with a whole line";
        return false;
    }
    // Four lines are the header and three keys. As the loop refuses unknown and repeated keys,
    // passing it means that each key was there once.
    if (lines.size() != 4 || lines[0] != "[SETTINGS]") {
        *why = "not a SETTINGS section of three keys";
        return false;
    }
    bool seen[3] = {false, false, false};
    bool on[3] = {false, false, false};
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t eq = lines[i].find('=');
        const std::string key = lines[i].substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : lines[i].substr(eq + 1);
        int k = -1;
        for (int j = 0; j < 3; ++j) {
            if (key == kKeys[j])
                k = j;
        }
        // Without a '=' the key is the whole line and the value empty. The test of k < 0 must
        // stand before seen[k], which it keeps from a negative index.
        if (eq == std::string::npos || k < 0 || seen[k] || (val != "yes" && val != "no")) {
            *why = "line " + std::to_string(i + 1) + " is not one of the switches: " + lines[i];
            return false;
        }
        seen[k] = true;
        on[k] = val == "yes";
    }
    *value = Switches{on[0], on[1], on[2]};
    // The module keeps the order of the keys it found, and the files start
    // in its own order: anything else was not written by it.
    if (content != SettingsText(*value)) {
        *why = "not in the module's form";
        return false;
    }
    return true;
}

// A missing file and an empty one are kept apart from a broken one, so that the caller decides
// which of them a given moment allows.
Reading ReadSettings(const std::string &path)
{
    Reading r;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file is no error: the reading goes back as constructed, with neither content nor
        // reason.
        if (errno == ENOENT)
            return r;
        r.kind = Reading::kBroken;
        r.why = std::string("cannot open: ") + std::strerror(errno);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        r.content.append(buf, static_cast<size_t>(n));
    // close may overwrite errno, so the read's own is saved for the message.
    const int read_errno = errno;
    close(fd);
    if (n < 0) {
        r.kind = Reading::kBroken;
        r.why = std::string("cannot read: ") + std::strerror(read_errno);
    } else if (r.content.empty()) {
        // Tested before ParseSettings, which would refuse empty content as lacking a whole line
        // and make it kBroken.
        r.kind = Reading::kEmpty;
    } else if (ParseSettings(r.content, &r.value, &r.why)) {
        r.kind = Reading::kSettings;
    } else {
        r.kind = Reading::kBroken;
    }
    return r;
}

// The library's view of the file, more lenient than ParseSettings: a key that is absent, or holds
// anything but "yes", counts as off.
bool LibraryReads(const std::string &path, Switches *value, std::string *why)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(16);
    if (hash == nullptr) {
        *why = "TLIBCSzHashAlloc failed";
        return false;
    }
    const int rc = TLIBCFileGetSection(path.c_str(), "SETTINGS", &hash);
    bool on[3] = {false, false, false};
    // With a result of 0 the loop is skipped and the call succeeds with all three switches off;
    // only a negative result is a failure.
    for (int i = 0; i < 3 && rc > 0; ++i) {
        const char *v = TLIBCSzHashGetValue(hash, kKeys[i]);
        on[i] = v != nullptr && std::strcmp(v, "yes") == 0;
    }
    TLIBCSzHashFree(hash);
    if (rc < 0) {
        char code[32];
        std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned>(TLIBCErrGet()));
        *why = std::string("TLIBCFileGetSection failed with ") + code;
        return false;
    }
    *value = Switches{on[0], on[1], on[2]};
    return true;
}

uint64_t RunSeed()
{
    // A static initialised once, so every caller in the process gets the same seed and the replay
    // line is printed a single time.
    static const uint64_t seed = [] {
        const char *given = std::getenv(kSeedVariable);
        uint64_t s;
        if (given != nullptr && *given != '\0') {
            s = std::strtoull(given, nullptr, 10);
        } else {
            std::random_device device;
            // random_device gives 32 bits a draw, so two draws fill the 64-bit seed.
            s = (static_cast<uint64_t>(device()) << 32) | device();
        }
        std::cout << "[ seed     ] " << s << " (replay with " << kSeedVariable << "=" << s << ")"
                  << std::endl;
        return s;
    }();
    return seed;
}

int64_t RealtimeNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before the multiplication, which would overflow a 32-bit time_t.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::string> DeviceInterfaces()
{
    std::vector<std::string> names;
    // The entries of interfaces are links to directories, which stat follows. Plain files there,
    // such as bonding_masters, are no interfaces and are dropped.
    for (const std::string &name : appliance::ListDir("/sys/class/net")) {
        if (IsDirectory("/sys/class/net/" + name))
            names.push_back(name);
    }
    return names;
}

// Whether line appends a rule to one of the script's filter chains.
bool FilterChainRule(const std::string &line)
{
    // The space after the name ends it, so that a chain whose longer name begins the same way does
    // not match.
    std::vector<std::string> heads = {std::string("-A ") + kFilterChain + " "};
    for (const char *chain : kSwitchChains) {
        if (chain != nullptr)
            heads.push_back(std::string("-A ") + chain + " ");
    }
    for (const std::string &head : heads) {
        if (line.rfind(head, 0) == 0)
            return true;
    }
    return false;
}

// Hooks are counted, not just noted: a jump installed twice gives 2 where RulesFor expects 1.
// Lines of other chains are ignored, and the rules are sorted so that their order in the tables
// plays no part.
Rules RulesInForce()
{
    Rules rules;
    const std::string raw_rule = std::string("-A ") + kRawChain + " ";
    for (const std::string &line : Lines(firewall::SavedTable("filter"))) {
        if (FilterChainRule(line))
            rules.filter.push_back(line);
        else if (line == std::string("-A FORWARD -j ") + kFilterChain)
            ++rules.forward_hooks;
    }
    for (const std::string &line : Lines(firewall::SavedTable("filter", firewall::Family::kIpv6))) {
        if (FilterChainRule(line))
            rules.filter6.push_back(line);
        else if (line == std::string("-A FORWARD -j ") + kFilterChain)
            ++rules.forward6_hooks;
    }
    for (const std::string &line : Lines(firewall::SavedTable("raw"))) {
        if (line.rfind(raw_rule, 0) == 0)
            rules.raw.push_back(line);
        else if (line == std::string("-A PREROUTING -j ") + kRawChain)
            ++rules.prerouting_hooks;
    }
    std::sort(rules.filter.begin(), rules.filter.end());
    std::sort(rules.raw.begin(), rules.raw.end());
    std::sort(rules.filter6.begin(), rules.filter6.end());
    return rules;
}

Rules RulesFor(const std::map<std::string, Switches> &settings)
{
    // The protocols of each switch (1 PPTP, 2 IPsec, 3 L2TP) as iptables-save
    // prints their matches: each new connection of them goes to the chain of
    // its switch.
    // clang-format off
    static const std::vector<std::pair<int, std::string>> kProtocols = {
        {1, "-p tcp -m tcp --dport 1723"}, {1, "-p gre"},  {2, "-p udp -m udp --dport 500"},
        {2, "-p udp -m udp --dport 4500"}, {2, "-p esp"}, {2, "-p ah"},
        {3, "-p udp -m udp --dport 1701"},
    };
    // clang-format on
    Rules rules;
    rules.forward_hooks = 1;
    rules.prerouting_hooks = 1;
    for (const auto &protocol : kProtocols)
        rules.filter.push_back(std::string("-A ") + kFilterChain + " " + protocol.second +
                               " -m conntrack --ctstate NEW -j " + kSwitchChains[protocol.first]);
    // Goes by the interfaces present, not by the settings: one without an entry gets all switches
    // off and so three DROP rules, and an entry for an absent interface adds no rule.
    for (const std::string &name : DeviceInterfaces()) {
        const auto it = settings.find(name);
        const Switches s = it == settings.end() ? Switches{} : it->second;
        const long ifindex = std::strtol(
            appliance::ReadFile("/sys/class/net/" + name + "/ifindex").c_str(), nullptr, 10);
        const bool on[4] = {false, s.pptp, s.ipsec, s.l2tp};
        for (int sw = 1; sw <= 3; ++sw) {
            std::string rule = std::string("-A ") + kSwitchChains[sw] + " -i " + name + " -j ";
            if (!on[sw]) {
                rule += "DROP";
            } else {
                char mark[64];
                // The mark holds interface and switch in its upper half: ifindex 2 with PPTP (1)
                // gives (2 * 4 + 1) * 65536 = 0x90000. Four values per interface leave room for
                // switches 1 to 3, and the upper half holds indexes up to 16383.
                std::snprintf(mark, sizeof(mark), "0x%lx/%s", (ifindex * 4 + sw) * 65536,
                              kMarkMask);
                rule += std::string("CONNMARK --set-xmark ") + mark;
            }
            rules.filter.push_back(rule);
        }
        if (s.pptp)
            rules.raw.push_back(std::string("-A ") + kRawChain + " -i " + name +
                                " -p tcp -m tcp --dport 1723 -j CT --helper pptp");
    }
    // IPv6 has the same filter rules, AH matched as its extension header.
    rules.forward6_hooks = 1;
    // Copied while the IPv4 list is complete but before sorting; changing "-p ah" to "-m ah" can
    // move a line, so filter6 is sorted on its own below.
    for (std::string rule : rules.filter) {
        const size_t ah = rule.find(" -p ah ");
        if (ah != std::string::npos)
            rule.replace(ah, 7, " -m ah ");
        rules.filter6.push_back(rule);
    }
    std::sort(rules.filter.begin(), rules.filter.end());
    std::sort(rules.raw.begin(), rules.raw.end());
    std::sort(rules.filter6.begin(), rules.filter6.end());
    return rules;
}

// Empty when nothing differs, so the text serves as both verdict and message. Rules are compared
// by membership alone, in both directions; for hooks only the actual count is shown.
std::string RulesDiff(const Rules &expected, const Rules &actual)
{
    std::ostringstream out;
    auto diff = [&out](const std::vector<std::string> &want, const std::vector<std::string> &got) {
        const std::set<std::string> w(want.begin(), want.end()), g(got.begin(), got.end());
        for (const auto &line : want) {
            if (!g.count(line))
                out << "  missing: " << line << "\n";
        }
        for (const auto &line : got) {
            if (!w.count(line))
                out << "  extra:   " << line << "\n";
        }
    };
    diff(expected.filter, actual.filter);
    diff(expected.raw, actual.raw);
    diff(expected.filter6, actual.filter6);
    if (expected.forward6_hooks != actual.forward6_hooks)
        out << "  IPv6 FORWARD hooks: " << actual.forward6_hooks << "\n";
    if (expected.forward_hooks != actual.forward_hooks)
        out << "  FORWARD hooks: " << actual.forward_hooks << "\n";
    if (expected.prerouting_hooks != actual.prerouting_hooks)
        out << "  PREROUTING hooks: " << actual.prerouting_hooks << "\n";
    return out.str();
}

// True means that the whole request was handed to the socket, not that it was answered. One object
// serves one exchange: the buffer and flags that Await fills are not cleared here.
bool RawHttp::Send(const std::string &socket_path, const std::string &body)
{
    fd_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    if (!fd_.Valid() ||
        connect(fd_.Get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return false;
    const std::string request =
        "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request, hence the loop. Without MSG_NOSIGNAL a server
        // killed in the middle would end the test process with SIGPIPE.
        const ssize_t n =
            send(fd_.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The patience is kept by a timer descriptor polled beside the socket (the
// random delays before a kill are finer than milliseconds), not by ppoll:
// on 32-bit targets, Debian 12's glibc makes a fortified ppoll call the
// 32-bit-time one with the 64-bit time, which reads as no wait at all.
bool RawHttp::Await(std::chrono::microseconds patience)
{
    const tavo::common::UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    // The timer wants seconds and nanoseconds apart, the latter below 1000000000: 1500000
    // microseconds become 1 s and 500000000 ns.
    const int64_t ns = std::max<int64_t>(1, patience.count() * 1000); // 0 would disarm it
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (!timer.Valid() || timerfd_settime(timer.Get(), 0, &at, nullptr) != 0)
        return false;
    // The timer is armed once, so interruptions and partial reads do not lengthen the wait. What
    // was received stays in the buffer, so a later Await resumes after a timeout; once complete it
    // returns true at once.
    while (fd_.Valid() && !complete_ && !eof_) {
        pollfd polled[2] = {{fd_.Get(), POLLIN, 0}, {timer.Get(), POLLIN, 0}};
        const int r = poll(polled, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // The timer wins when both are ready; the socket's bytes then stay unread for a later
        // call.
        if (r <= 0 || polled[1].revents != 0)
            break;
        char buf[4096];
        const ssize_t n = recv(fd_.Get(), buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            eof_ = true; // closed, or reset by a server that died
        } else {
            buffer_.append(buf, static_cast<size_t>(n));
        }
        Parse();
    }
    return complete_;
}

// Starts over from the head of the buffer after each read and changes nothing until the answer is
// whole, so it may be called on any partial input.
void RawHttp::Parse()
{
    const size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos)
        return;
    const std::vector<std::string> head = Lines(buffer_.substr(0, end));
    // "HTTP/1.1 200" is 12 characters with the status at offset 9, so a shorter line has no full
    // status to read.
    if (head.empty() || head[0].rfind("HTTP/1.", 0) != 0 || head[0].size() < 12)
        return;
    const int status = std::atoi(head[0].c_str() + 9);
    // Stays -1 when no length is announced, and such an answer never counts as complete.
    long length = -1;
    for (size_t i = 1; i < head.size(); ++i) {
        const std::string line = Lower(head[i]);
        if (line.rfind("content-length:", 0) == 0)
            length = std::strtol(line.c_str() + 15, nullptr, 10);
    }
    const std::string body = buffer_.substr(end + 4);
    // Only a body of the announced length is an answer; a cut-off one is not.
    if (length >= 0 && body.size() >= static_cast<size_t>(length)) {
        complete_ = true;
        status_ = status;
        body_ = body.substr(0, static_cast<size_t>(length));
    }
}

Answer ParseAnswer(const std::string &line)
{
    Answer answer;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // The object test must come before the lookup by key, which jsoncpp does not allow on arrays,
    // strings or numbers. An absent "data" reads as null and is no reason to refuse the answer.
    if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) ||
        !value.isObject() || !value["error_code"].isInt())
        return answer;
    answer.parsed = true;
    answer.code = value["error_code"].asInt();
    answer.data = value["data"];
    return answer;
}

// The start of every test: two interfaces with settings files and two without, whose switches are
// all off, just as RulesFor treats an interface that has no settings.
const std::vector<ReliabilityTest::Start> ReliabilityTest::kInterfaces = {
    {"br-lan", true, Switches{true, true, true}},
    {"wan", true, Switches{true, false, true}},
    {"lan1", false, Switches{}},
    {"lo", false, Switches{}},
};

void ReliabilityTest::SetUp()
{
    FirewallTest::SetUp();
    // A failed ASSERT leaves only the function it stands in, so the base's failure has to be
    // looked for here.
    if (HasFatalFailure())
        return;
    // A folder left by an earlier run would make mkdir fail with EEXIST.
    appliance::RemoveTree(kWorkDir);
    ASSERT_EQ(0, mkdir(kWorkDir, 0755)) << std::strerror(errno);
    for (const Start &start : kInterfaces) {
        if (start.has_file)
            appliance::WriteFile(ConfPath(start.name), SettingsText(start.value));
    }
    ASSERT_EQ(std::vector<std::string>(), appliance::OtherProcesses())
        << "the appliance is not idle at the start";
}

void ReliabilityTest::TearDown()
{
    // Before the base's teardown, so that whatever that logs is not held against the test.
    CheckLogs("at the end");
    FirewallTest::TearDown();
}

void ReliabilityTest::CheckLogs(const std::string &context)
{
    for (const appliance::LogLine &line : TakeLogs()) {
        // The service's own start, stop and notices are LOG_INFO; the module
        // and the script log only what failed.
        if ((line.priority & 7) <= LOG_WARNING)
            ADD_FAILURE() << context << ": logged at priority " << (line.priority & 7) << ": "
                          << line.message;
    }
}

// Names in the settings folder that no test should leave, such as temporary files. A .conf is
// allowed for each of kInterfaces, also for those that start without one, since an update may
// create it.
std::vector<std::string> ReliabilityTest::Leftovers()
{
    std::set<std::string> expected = {"sysconf"};
    for (const Start &start : kInterfaces)
        expected.insert(start.name + ".conf");
    std::vector<std::string> left;
    for (const std::string &name : appliance::ListDir(appliance::kConfDir)) {
        if (!expected.count(name))
            left.push_back(name);
    }
    return left;
}

} // namespace reliability
