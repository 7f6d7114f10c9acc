#include "vpn_test.h"

#include "text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace vpn {

using appliance::CommandResult;
using appliance::kPatience;
using appliance::ReadFile;
using appliance::RunCommand;
using testsupport::Hex;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// Runs in the daemon's namespaces, as sh -c with the daemon's folder as $0.
// The device's /dev/log exists while a receiver of the test's is bound
// there; the daemon's lines go to its own instead.
constexpr char kSetup[] = "mount --bind \"$0\" /run && "
                          "mount --bind " TAVO_TEST_PPP_STANDIN " /usr/sbin/pppd && "
                          "{ [ ! -e /dev/log ] || mount --bind \"$0/log\" /dev/log; } && "
                          "exec \"$@\"";

// Returns a bound socket, or -1 with a test failure recorded. The socket is non-blocking because
// Daemon::Log reads until nothing is left and PppCalls::Await polls accept4; either would hang on
// a blocking one.
int BindUnix(const std::string &path, int type)
{
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << strerror(errno);
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since strcpy also writes the terminating zero.
    if (path.size() >= sizeof(addr.sun_path)) {
        ADD_FAILURE() << "socket path too long: " << path;
        close(fd);
        return -1;
    }
    strcpy(addr.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        ADD_FAILURE() << "bind " << path << ": " << strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The children of a process, from the kernel's list.
std::vector<pid_t> Children(pid_t pid)
{
    const std::string p = std::to_string(pid);
    std::istringstream in(ReadFile("/proc/" + p + "/task/" + p + "/children"));
    std::vector<pid_t> children;
    pid_t child;
    while (in >> child)
        children.push_back(child);
    return children;
}

// The pointers borrow the strings' buffers, so the vector must outlive them and stay unchanged.
// The null at the end is what exec takes as the end of the list.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts argv with the environment env, standard input from /dev/null and
// both outputs appended to the file out, and ended by SIGKILL should the
// test end first; its pid, or -1.
pid_t SpawnTied(std::vector<std::string> argv, std::vector<std::string> env, const std::string &out)
{
    // Both arrays are built before the fork, so the child allocates no memory between fork and
    // exec.
    const std::vector<char *> arg_ptrs = Pointers(argv);
    const std::vector<char *> env_ptrs = Pointers(env);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The setting survives the exec, so it still holds once ip has become unshare, whose
    // --kill-child then takes the namespace's first process down with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)
        _exit(127);
    execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
}

// A PPP frame of the IPv4 protocol, address and control fields in front.
constexpr char kFrameHead[] = "ff030021";

} // namespace

// clang-format off
const Path kOutbound = {"Outbound", "router", false, "lan", "wan", "203.0.113.2",
                        "br-lan", "wan", "192.0.2.10"};
const Path kOutbound6 = {"Outbound6", "router", true, "lan", "wan", "2001:db8:ffff::2",
                         "br-lan", "wan", "2001:db8:0:1::10"};
const Path kInbound = {"Inbound", "router", false, "wan", "lan", "203.0.113.1",
                       "wan", "br-lan", "203.0.113.2"};
const Path kInbound6 = {"Inbound6", "router", true, "wan", "lan", "2001:db8:0:1::10",
                        "wan", "br-lan", "2001:db8:ffff::2"};
const Path kBridged = {"Bridged", "bridge", false, "lan", "wan", "192.0.2.20",
                       "br-lan", "wan", "192.0.2.10"};
const Path kBridged6 = {"Bridged6", "bridge", true, "lan", "wan", "2001:db8:0:1::20",
                        "br-lan", "wan", "2001:db8:0:1::10"};
const Path kBridgedIn = {"BridgedIn", "bridge", false, "wan", "lan", "192.0.2.10",
                         "br-lan", "lan1", "192.0.2.20"};
const Path kBridgedIn6 = {"BridgedIn6", "bridge", true, "wan", "lan", "2001:db8:0:1::10",
                          "br-lan", "lan1", "2001:db8:0:1::20"};
// clang-format on

Switches AllBut(Switch sw)
{
    // The switch is used as an index: with sw at 1 the result is true, false, true.
    Switches s = {{true, true, true}};
    s.on[sw] = false;
    return s;
}

Switches Only(Switch sw)
{
    Switches s = {{false, false, false}};
    s.on[sw] = true;
    return s;
}

// Gives the message for the first absent file in list order, or an empty string when all exist.
// Only existence is checked, not whether the file can be executed.
std::string MissingFile(const std::vector<std::pair<std::string, std::string>> &files)
{
    for (const auto &file : files) {
        if (access(file.first.c_str(), F_OK) != 0)
            return file.first + " is missing: the package " + file.second +
                   " is not installed (./tavo setup installs it)";
    }
    return "";
}

// The log socket is bound here, before any Start, because kSetup mounts it over /dev/log and a
// mount needs its source to exist. Mode 0666 lets a daemon that runs as another user send to it.
Daemon::Daemon(const std::string &host) : host_(host), dir_("tavo-vpn-" + host)
{
    log_fd_.Reset(BindUnix(Path("log"), SOCK_DGRAM));
    chmod(Path("log").c_str(), 0666);
}

Daemon::~Daemon() { Stop(); }

// The folder becomes $0 of the shell script and argv becomes "$@", which the script execs after
// its mounts. These stay in the private mount namespace, so both ends can use the same names, such
// as /run/options, for different files.
void Daemon::Start(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    ASSERT_LT(pid_, 0) << "started twice";
    std::vector<std::string> args = {"ip",      "netns", "exec",   host_,          "unshare",
                                     "--mount", "--pid", "--fork", "--kill-child", "--propagation",
                                     "private", "sh",    "-c",     kSetup,         dir()};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    pid_ = SpawnTied(args, environment, Path("out"));
    ASSERT_GT(pid_, 0) << "fork: " << strerror(errno);
}

// Does nothing if no daemon runs, so an explicit call followed by the destructor's is harmless.
void Daemon::Stop()
{
    if (pid_ < 0)
        return;
    // The namespace's first process is unshare's child; when it ends, the
    // kernel ends the rest, and unshare exits once all of them are gone.
    const auto deadline = Clock::now() + kPatience;
    int status;
    pid_t done;
    // The children are read anew on each round, since unshare may not have forked yet on the
    // first. waitpid gives 0 while the process still runs; any other result ends the loop.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        for (const pid_t child : Children(pid_))
            kill(child, SIGKILL);
        std::this_thread::sleep_for(kPoll);
    }
    if (done == 0) {
        ADD_FAILURE() << "the daemon's namespace on " << host_ << " did not end";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

void Daemon::Write(const std::string &name, const std::string &content) const
{
    appliance::WriteFile(Path(name), content);
}

// Reading empties the socket, so the messages are kept in syslog_ and each call returns the whole
// log so far. Captured output comes before syslog lines, whatever their order in time.
std::string Daemon::Log()
{
    char buf[8192];
    ssize_t n;
    while (log_fd_.Valid() && (n = recv(log_fd_.Get(), buf, sizeof(buf), 0)) > 0) {
        syslog_.append(buf, static_cast<size_t>(n));
        syslog_ += '\n';
    }
    return ReadFile(Path("out")) + syslog_;
}

// Must be the first read on a call: it takes the opening line, which has to begin with "up", and
// leaves frames for Receive.
bool PppCall::ReadUp(Clock::time_point deadline)
{
    return reader_.ReadLine(&up_, deadline) && up_.rfind("up", 0) == 0;
}

bool PppCall::Send(const std::string &text)
{
    // A cut tunnel may end the call, and the stand-in with it, while the test
    // still sends: a failed send, not a SIGPIPE that ends the test.
    const std::string line = "send " + std::string(kFrameHead) + Hex(text) + "\n";
    return send(fd_.Get(), line.data(), line.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size());
}

// Lines that don't match exactly are consumed and dropped, so a frame passed over here can't be
// received later.
bool PppCall::Receive(const std::string &text, Clock::time_point deadline)
{
    const std::string want = "frame " + std::string(kFrameHead) + Hex(text);
    std::string line;
    while (reader_.ReadLine(&line, deadline)) {
        if (line == want)
            return true;
    }
    return false;
}

PppCalls::PppCalls(const Daemon &daemon)
{
    fd_.Reset(BindUnix(daemon.Path("ppp-standin.sock"), SOCK_STREAM));
    if (fd_.Valid() && listen(fd_.Get(), 8) < 0)
        ADD_FAILURE() << "listen: " << strerror(errno);
}

// One deadline covers both the connection and its opening line; null means that either did not
// come.
std::unique_ptr<PppCall> PppCalls::Await(Clock::time_point deadline)
{
    int fd = -1;
    Eventually(
        [&] {
            fd = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            return fd >= 0;
        },
        deadline);
    if (fd < 0)
        return nullptr;
    auto call = std::make_unique<PppCall>(fd);
    if (!call->ReadUp(deadline))
        return nullptr;
    return call;
}

// Each PppCalls takes its socket path from a daemon, so the daemons have to be constructed first.
PppTunnel::PppTunnel(const Path &path)
    : path_(path), server_(path.server), client_(path.client), server_calls_(server_),
      client_calls_(client_)
{
}

// Both ends are awaited even if the first fails. With neither call started, the message names the
// server.
bool PppTunnel::AwaitCalls(Clock::time_point deadline, std::string *why)
{
    server_call_ = server_calls_.Await(deadline);
    client_call_ = client_calls_.Await(deadline);
    if (server_call_ && client_call_)
        return true;
    *why = std::string("no call started on the ") + (server_call_ ? "client" : "server") + "\n" +
           Logs();
    return false;
}

// Made for polling: a deadline of now gives a single accept attempt, and a call once found is
// kept, so later polls stay true.
bool PppTunnel::ServerCallStarted()
{
    if (!server_call_)
        server_call_ = server_calls_.Await(Clock::now());
    return server_call_ != nullptr;
}

bool PppTunnel::Carries(const std::string &token, std::string *why)
{
    if (!server_call_ || !client_call_) {
        *why = "no call is up";
        return false;
    }
    // The server speaks first: pptpd's pptpctrl takes the call's GRE only
    // once its own pppd has sent, as a real one does at once.
    const auto deadline = Clock::now() + kSlack;
    if (!server_call_->Send("to the client " + token) ||
        !client_call_->Receive("to the client " + token, deadline)) {
        *why = "the server's frame " + token + " did not reach the client\n" + Logs();
        return false;
    }
    if (!client_call_->Send("to the server " + token) ||
        !server_call_->Receive("to the server " + token, deadline)) {
        *why = "the client's frame " + token + " did not reach the server\n" + Logs();
        return false;
    }
    return true;
}

// Both frames are sent before either wait, under one deadline. A failed send counts as silence,
// since a cut tunnel may already have ended the call.
bool PppTunnel::Silent(const std::string &token, std::string *why)
{
    if (!server_call_ || !client_call_) {
        *why = "no call is up";
        return false;
    }
    const auto deadline = Clock::now() + kQuiet;
    const bool sent_to_server = client_call_->Send("to the server " + token);
    const bool sent_to_client = server_call_->Send("to the client " + token);
    const bool to_server =
        sent_to_server && server_call_->Receive("to the server " + token, deadline);
    const bool to_client =
        sent_to_client && client_call_->Receive("to the client " + token, deadline);
    if (!to_server && !to_client)
        return true;
    *why = std::string("frames passed:") + (to_server ? " to the server" : "") +
           (to_client ? " to the client" : "");
    return false;
}

std::string PppTunnel::Logs()
{
    return "== server on " + std::string(path_.server) + ":\n" + server_.Log() + "== client on " +
           path_.client + ":\n" + client_.Log();
}

// An entry matched from both sides counts once, as the set holds whole words such as "id=123".
std::set<std::string> ConntrackIds(const std::string &address)
{
    std::set<std::string> ids;
    // As the original source, and as the reply's: a connection opened
    // towards the client (the GRE of a call the server spoke first on).
    for (const char *side : {"--orig-src", "--reply-src"}) {
        const CommandResult r = RunCommand({"conntrack", "-L", side, address, "-o", "id"});
        std::istringstream in(r.out);
        std::string word;
        while (in >> word) {
            if (word.rfind("id=", 0) == 0)
                ids.insert(word);
        }
    }
    return ids;
}

std::string Expectations() { return RunCommand({"conntrack", "-L", "expect"}).out; }

// -H drops the header line, so empty output means that no socket is bound to the port. A kind
// other than "tcp" is looked up as UDP.
bool Bound(const std::string &host, const std::string &kind, int port)
{
    const CommandResult r =
        RunCommand({"ip", "netns", "exec", host, "ss", "-Hln", kind == "tcp" ? "-t" : "-u",
                    "sport = :" + std::to_string(port)});
    return r.status == 0 && !r.out.empty();
}

// The predicate runs before the clock is checked, so even a past deadline allows one try. After
// the last sleep it runs once more, slightly past the deadline.
bool Eventually(const std::function<bool()> &pred, Clock::time_point deadline)
{
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Success takes the full time up to the deadline; the first true result ends the wait with false.
bool Never(const std::function<bool()> &pred, Clock::time_point deadline)
{
    return !Eventually(pred, deadline);
}

} // namespace vpn
