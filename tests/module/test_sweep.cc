// Every system call of an update failed in turn: the real module through the
// real host (`tavo-webapi call`) with the real firewall script, one call of
// the host's process failing per run by strace's fault injection.
//
// A clean update traced with its stacks (strace -k) names the calls: those
// the host makes from the first call under the program's main to the last. The
// loader's before it, the exit's after it and a sanitizer runtime's own
// are not the update's; calls that cannot fail (geteuid) are passed over.
// Each is failed with EIO, ENOSPC for writes and syncs, EMFILE where a
// descriptor is made; brk, which answers the break as it stands when it
// cannot move it, fails that way. Only the host's process is traced: its children run as they
// would. A call the C library makes only at random, and a run does not make
// again, is counted apart: there was nothing to fail.
//
// After each run: one answer line (none only when the failed call was the
// answer's own write, and then the exit status says so), no signal, no hang;
// the settings file old or new, byte for byte; new only with success or
// 5902, and success only with new; no answer that denies what the request
// is (4311, 114); no child of the host left running or unreaped; and the next
// clean update succeeds and leaves no stray file.
#include "appliance_test.h"

#include <signal.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace appliance;

namespace {

constexpr char kAdapter[] = "br-lan";
constexpr char kSuccess[] = "{\"error_code\":0,\"data\":null}\n";

// A run that outlasts this has hung: the library bounds every child at 60 s.
constexpr char kHangGuard[] = "180";

// Calls documented never to fail: no caller has a failure to handle.
const std::set<std::string> kCannotFail = {"geteuid", "getegid", "getuid", "getgid",
                                           "getpid",  "gettid",  "getppid"};
const std::set<std::string> kWrites = {"write",    "writev", "pwrite64",  "pwritev",
                                       "pwritev2", "fsync",  "fdatasync", "sync_file_range"};
// clang-format off
const std::set<std::string> kMakeDescriptors = {
    "open", "openat", "openat2", "creat", "pipe", "pipe2", "dup", "dup2", "dup3", "socket",
    "socketpair", "accept", "accept4", "pidfd_open", "eventfd2", "epoll_create1", "memfd_create",
    "inotify_init1"};

std::string Params(bool pptp)
{
    return std::string(R"({"adapter":")") + kAdapter + R"(","pptp_passthrough_enable":)" +
           (pptp ? "true" : "false") +
           R"(,"ipsec_passthrough_enable":false,"l2tp_passthrough_enable":true})";
}

std::vector<std::string> HostUpdate(bool pptp)
{
    return {BinDir() + "/tavo-webapi", "call", "--modules", ModulesDir(), kSettingsApi, "set",
            Params(pptp)};
}

// One system call of the traced update.
struct Syscall {
    std::string name;
    int occurrence = 0;  // from 1, among the process's calls of that name
    std::string line;    // as strace shows it
    std::string result;  // what it returned
    bool from_main = false;
    bool runtime = false; // made inside a sanitizer runtime (not by one of its interceptors)
};
// clang-format on

// A line of strace's, "NAME(ARGUMENTS) = RESULT ...": its name and result.
// Parsed by hand: std::regex recurses once for every character a ".*"
// takes, and strace's decoding of a netlink message makes lines long enough
// to overflow the stack of a sanitizer build.
bool SplitCall(const std::string &line, std::string &name, std::string &result)
{
    const size_t open = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_");
    if (open == 0 || open == std::string::npos || line[open] != '(')
        return false;
    // The last " = " after a ')' and spaces, as the arguments may hold both.
    for (size_t eq = line.rfind(" = "); eq != std::string::npos && eq > open;
         eq = line.rfind(" = ", eq - 1)) {
        const size_t close = line.find_last_not_of(' ', eq);
        if (close == std::string::npos || close <= open || line[close] != ')')
            continue;
        const size_t start = eq + 3;
        const size_t end = line.find_first_of(" \t", start);
        result = line.substr(start, end == std::string::npos ? end : end - start);
        if (result.empty())
            return false;
        name = line.substr(0, open);
        return true;
    }
    return false;
}

// The calls of a `strace -k` log, each with what its stack tells.
std::vector<Syscall> ParseTrace(const std::string &path)
{
    // A frame of a sanitizer runtime's own code; its interceptors, which
    // the product's calls pass through, are named otherwise.
    static const std::regex runtime_frame(
        R"(lib(a|ub|l)san\.so[^(]*\((__sanitizer|__asan|__ubsan|__lsan))");
    std::vector<Syscall> calls;
    std::map<std::string, int> seen;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(" > ", 0) == 0 && !calls.empty()) {
            Syscall &call = calls.back();
            call.from_main = call.from_main || line.find("(main+") != std::string::npos;
            call.runtime = call.runtime || std::regex_search(line, runtime_frame);
            continue;
        }
        Syscall call;
        if (!SplitCall(line, call.name, call.result))
            continue;
        call.occurrence = ++seen[call.name];
        call.line = line;
        calls.push_back(call);
    }
    // A stack that cannot be unwound (clone3 returns on the child's stack)
    // tells nothing: the update is everything from the entry's first call
    // to its last.
    size_t first = calls.size();
    size_t last = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].from_main) {
            first = std::min(first, i);
            last = i;
        }
    }
    for (size_t i = first; i < last; ++i)
        calls[i].from_main = true;
    return calls;
}

// The -e inject= expression that fails the call as it would fail, or "" for
// a call that cannot fail.
std::string Injection(const Syscall &call, const std::string &break_before)
{
    if (kCannotFail.count(call.name) != 0)
        return "";
    std::string how;
    if (call.name == "brk") {
        // The break stays where it is; brk(NULL) only asks where that is.
        const bool query = call.line.rfind("brk(NULL)", 0) == 0;
        const std::string stays = query ? call.result : break_before;
        how = "retval=" + std::to_string(std::stoull(stays, nullptr, 0));
    } else if (kWrites.count(call.name) != 0) {
        how = "error=ENOSPC";
    } else if (kMakeDescriptors.count(call.name) != 0 ||
               (call.name == "fcntl" && call.line.find("F_DUPFD") != std::string::npos)) {
        how = "error=EMFILE";
    } else {
        how = "error=EIO";
    }
    return call.name + ":" + how + ":when=" + std::to_string(call.occurrence);
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calls of a log, each with its line as strace wrote it.
struct LoggedCall {
    std::string line;
    std::string name;
    std::string result;
};
std::vector<LoggedCall> CallsOf(const std::string &log)
{
    std::vector<LoggedCall> calls;
    std::istringstream in(log);
    LoggedCall call;
    while (std::getline(in, call.line)) {
        if (SplitCall(call.line, call.name, call.result))
            calls.push_back(call);
    }
    return calls;
}

// The pids of the children the traced process started, from its log.
std::vector<pid_t> StartedChildren(const std::string &log)
{
    static const std::set<std::string> kStarts = {"clone", "clone3", "vfork", "fork"};
    std::vector<pid_t> pids;
    for (const LoggedCall &call : CallsOf(log)) {
        if (kStarts.count(call.name) != 0 &&
            call.result.find_first_not_of("0123456789") == std::string::npos &&
            call.line.size() == call.line.rfind(call.result) + call.result.size())
            pids.push_back(std::stoi(call.result));
    }
    return pids;
}

// How many calls of name a log shows. The C library makes some only at
// random: mkostemp draws again with getrandom when its clock-made draw
// falls in the range that would bias its letters.
int Occurrences(const std::string &log, const std::string &name)
{
    const std::vector<LoggedCall> calls = CallsOf(log);
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [&](const LoggedCall &c) { return c.name == name; }));
}

// The parent of pid, 0 when it is gone.
pid_t ParentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    const size_t paren = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    std::istringstream rest(paren == std::string::npos ? "" : stat.substr(paren + 1));
    rest >> state >> ppid;
    return ppid;
}

// Every process left to this one (the subreaper of the runs): killed and reaped.
void ReapOrphans()
{
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0)
            continue;
        if (pid < 0)
            return; // no child left
        // Children that still run: orphans of a killed group, or leftovers.
        for (const auto &name : ListDir("/proc")) {
            const pid_t child = std::atoi(name.c_str());
            if (child > 0 && ParentOf(child) == getpid())
                kill(child, SIGKILL);
        }
        waitpid(-1, nullptr, 0);
    }
}

class SweepTest : public ApplianceTest {
public:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        if (access(STRACE_PATH, X_OK) != 0)
            GTEST_SKIP() << "strace is not installed";
        // The appliance root's script, in place of the recording stand-in.
        WriteFile(kScript, ReadFile(TAVO_TEST_SCRIPT), 0755);
        // Orphans of the host come to this process, so that a child it left
        // is seen; without address randomization the breaks of brk repeat.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
        const int persona = personality(0xffffffff);
        ASSERT_NE(-1, personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE));
    }

    void TearDown() override
    {
        ReapOrphans();
        RunCommand({kScript, "stop"});
        ApplianceTest::TearDown();
    }

protected:
    std::string Conf() const { return ReadFile(ConfPath(kAdapter)); }

    // A clean update; its settings file.
    std::string CleanUpdate(bool pptp)
    {
        const CommandResult r = RunCommand(HostUpdate(pptp));
        EXPECT_EQ(kSuccess, r.out) << r.err;
        TakeLogs();
        return Conf();
    }

    // The update to the new settings under strace; its log.
    std::string Traced(const std::vector<std::string> &strace_args, CommandResult *r)
    {
        const std::string log = std::string(kRecordDir) + "/strace.log";
        std::vector<std::string> argv = {"timeout",
                                         kHangGuard,
                                         STRACE_PATH,
                                         "-o",
                                         log,
                                         "-E",
                                         testsupport::AsanOptionsWithoutLeakCheck()};
        argv.insert(argv.end(), strace_args.begin(), strace_args.end());
        const std::vector<std::string> host = HostUpdate(true);
        argv.insert(argv.end(), host.begin(), host.end());
        *r = RunCommand(argv);
        TakeLogs();
        return Slurp(log);
    }

    // The update with one call failed as injection says, then a clean one:
    // what is wrong, or nothing. *random tells that the run made fewer
    // calls of the name than the clean one, so none was failed.
    std::string FailOne(const Syscall &call, const std::string &injection, bool *random);
    // What is wrong after the update run with one call failed.
    std::string Check(const Syscall &call, const CommandResult &r, const std::string &log);

    std::string old_conf_;
    std::string new_conf_;
    std::vector<std::string> listing_; // of the settings folder
};

std::string SweepTest::FailOne(const Syscall &call, const std::string &injection, bool *random)
{
    CommandResult r;
    const std::string traced = "trace=clone,clone3,fork,vfork," + call.name;
    const std::string log = Traced({"-e", traced, "-e", "inject=" + injection}, &r);
    *random = log.find("(INJECTED)") == std::string::npos &&
              Occurrences(log, call.name) < call.occurrence;
    std::string wrong = *random ? "" : Check(call, r, log);
    ReapOrphans();
    const CommandResult next = RunCommand(HostUpdate(false));
    TakeLogs();
    if (next.out != kSuccess || Conf() != old_conf_)
        wrong += " the next update: " + next.out + next.err;
    if (ListDir(kConfDir) != listing_)
        wrong += " stray files: " + testing::PrintToString(ListDir(kConfDir));
    if (wrong.empty())
        return wrong;
    return injection + "  " + call.line + "\n  answer " + r.out + " " + wrong +
           "\n  stderr: " + r.err;
}

std::string SweepTest::Check(const Syscall &call, const CommandResult &r, const std::string &log)
{
    static const std::regex answer_line(
        R"(^\{"error_code":(-?\d+),"data":null(,"error":".*")?\}\n$)");
    std::ostringstream wrong;
    if (log.find("(INJECTED)") == std::string::npos)
        wrong << " the call was not reached;";
    std::smatch m;
    const bool answered = std::regex_match(r.out, m, answer_line);
    const int code = answered ? std::stoi(m[1]) : 0;
    const bool answer_write = call.line.rfind("write(1, \"{\\\"error_code\\\"", 0) == 0;
    if (answer_write ? !r.out.empty() || r.status != 2 : !answered)
        wrong << " answer " << testing::PrintToString(r.out) << ";";
    const int expected_status = !answered ? 2 : code == 0 ? 0 : code > 0 ? 1 : 2;
    if (r.status != expected_status)
        wrong << " exit status " << r.status << " (a signal or a hang past the guard?);";
    if (code == 4311 || code == 114)
        wrong << " an answer that denies the request;";
    const std::string conf = Conf();
    if (conf != old_conf_ && conf != new_conf_)
        wrong << " the settings file is neither old nor new: " << testing::PrintToString(conf)
              << ";";
    else if (conf == new_conf_ && answered && code != 0 && code != 5902)
        wrong << " the new settings file with an error;";
    else if (conf == old_conf_ && answered && code == 0)
        wrong << " success with the old settings file;";
    for (const pid_t pid : StartedChildren(log)) {
        if (ParentOf(pid) == getpid())
            wrong << " child " << pid << " left running or unreaped;";
    }
    return wrong.str();
}

TEST_F(SweepTest, EverySystemCallOfAnUpdateFailedInTurn)
{
    const auto start = std::chrono::steady_clock::now();
    old_conf_ = CleanUpdate(false);
    new_conf_ = CleanUpdate(true);
    ASSERT_NE(old_conf_, new_conf_);
    CleanUpdate(false);
    listing_ = ListDir(kConfDir);

    CommandResult r;
    const std::string log = std::string(kRecordDir) + "/strace.log";
    Traced({"-k"}, &r);
    ASSERT_EQ(kSuccess, r.out) << r.err;
    ASSERT_EQ(new_conf_, Conf());
    const std::vector<Syscall> calls = ParseTrace(log);
    CleanUpdate(false);

    // The enumeration, as strace -c would count it: all, and the update's.
    std::map<std::string, std::pair<int, int>> counts;
    int swept = 0, wrong = 0, passed_over = 0, random = 0;
    std::string break_before = "0";
    for (const Syscall &call : calls) {
        const bool ours = call.from_main && !call.runtime;
        ++counts[call.name].first;
        counts[call.name].second += ours ? 1 : 0;
        const std::string injection = ours ? Injection(call, break_before) : "";
        if (call.name == "brk")
            break_before = call.result;
        passed_over += ours && injection.empty() ? 1 : 0;
        if (injection.empty())
            continue;
        ++swept;
        bool at_random = false;
        const std::string what = FailOne(call, injection, &at_random);
        random += at_random ? 1 : 0;
        wrong += what.empty() ? 0 : 1;
        EXPECT_EQ("", what);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::cout << "system calls of one update (all of the process / the update's):\n";
    for (const auto &[name, count] : counts)
        std::cout << "  " << name << " " << count.first << " / " << count.second << "\n";
    std::cout << calls.size() << " calls, " << swept << " swept, " << passed_over
              << " that cannot fail passed over, " << random
              << " made only at random and not met again, " << wrong << " runs wrong, "
              << seconds.count() << " s\n";
    EXPECT_GT(swept, 0);
}

// The commit's rename is made durable before the update answers: the
// settings folder is synced after it, or a power cut soon after a success
// could bring back the old settings file.
TEST_F(SweepTest, CommitRenameSyncedBeforeTheAnswer)
{
    CleanUpdate(false);
    CommandResult r;
    const std::string log = Traced({"-y", "-e", "trace=rename,renameat,renameat2,fsync,write"}, &r);
    ASSERT_EQ(kSuccess, r.out) << r.err;
    const std::string conf = std::string(kConfDir) + "/" + kAdapter + ".conf";
    const size_t commit = log.find("\"" + conf + ".tmp\", ");
    ASSERT_NE(std::string::npos, commit) << log;
    const size_t answer = log.find("write(1", commit);
    const size_t sync = log.find("fsync(", commit);
    ASSERT_NE(std::string::npos, answer) << log;
    ASSERT_LT(sync, answer) << "no sync after the commit's rename:\n" << log.substr(commit);
    EXPECT_EQ(0, log.compare(log.find('<', sync), std::strlen(kConfDir) + 2,
                             "<" + std::string(kConfDir) + ">"))
        << log.substr(sync, 80);
}

} // namespace
