/*
 * Runs the firewall script and inspects its effects: rule dumps are reduced to comparable text,
 * and long-lived helper processes are driven through pipes. Saved rules pass from a command's
 * output through normalization, so that two snapshots can be compared as strings. A peer owns its
 * child process and both pipe ends, while its line reader only borrows the output descriptor and
 * keeps unread bytes between calls. The fixture sets up its base class before installing the
 * script, and stops the script before the base class tears down.
 */
#include "firewall_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

extern char **environ;

namespace firewall {

using appliance::CommandResult;
using appliance::RunCommand;

namespace {

// Turns ":INPUT ACCEPT [12:3400]" into ":INPUT ACCEPT [0:0]", so traffic between two dumps makes
// no difference. Lines starting with '#' and empty lines are dropped; a last line without a
// newline gains one.
std::string Normalize(const std::string &dump)
{
    static const std::regex counters(R"(\[[0-9]+:[0-9]+\])");
    std::string out;
    size_t start = 0;
    while (start < dump.size()) {
        size_t end = dump.find('\n', start);
        if (end == std::string::npos)
            end = dump.size();
        const std::string line = dump.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            out += std::regex_replace(line, counters, "[0:0]") + "\n";
        start = end + 1;
    }
    return out;
}

} // namespace

namespace {

std::string Saved(Family family, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {family == Family::kIpv4 ? "iptables-save" : "ip6tables-save"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult r = RunCommand(argv);
    EXPECT_EQ(0, r.status) << argv[0] << ": " << r.err;
    return Normalize(r.out);
}

} // namespace

std::string SavedTables()
{
    // The divider keeps the families apart, so a rule that moves from one to the other changes the
    // text.
    return Saved(Family::kIpv4, {}) + "== IPv6\n" + Saved(Family::kIpv6, {});
}

std::string SavedTable(const std::string &table, Family family)
{
    return Saved(family, {"-t", table});
}

// If either pipe cannot be made, pid_ stays -1 and started() is false.
Peer::Peer(const std::vector<std::string> &argv)
{
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child; the copies made by dup2 as
    // descriptors 0 and 1 stay open across exec.
    if (pipe2(in, O_CLOEXEC) < 0)
        return;
    if (pipe2(out, O_CLOEXEC) < 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copies. Keeping out[1] open here would stop the reader from seeing
    // end of input once the child exits.
    close(in[0]);
    close(out[1]);
    in_.Reset(in[1]);
    out_.Reset(out[0]);
    reader_ = LineReader(out_.Get());
    if (rc == 0)
        pid_ = pid;
    else
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
}

Peer::~Peer()
{
    // Its input closed first, so that a peer reading it can end by itself;
    // its output after it is reaped (the member goes last).
    in_.Reset();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// A short write fails too. The assertion returns from this function only, so the caller carries
// on.
void SendLine(int fd, const std::string &line)
{
    const std::string data = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()))
        << strerror(errno);
}

// A complete line already buffered is returned even after the deadline. Bytes after its newline
// wait for the next call: "a\nb" yields "a" and keeps "b".
bool LineReader::ReadLine(std::string *line, Clock::time_point deadline)
{
    for (;;) {
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            *line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return true;
        }
        // Worked out again on each pass, so interruptions and partial lines do not extend the
        // wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd = {fd_, POLLIN, 0};
        // A negative timeout would make poll wait indefinitely, so a passed deadline becomes 0, a
        // single check.
        const int n = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        const ssize_t got = read(fd_, buf, sizeof(buf));
        if (got <= 0)
            return false;
        buffer_.append(buf, static_cast<size_t>(got));
    }
}

// Lines that do not match are consumed and lost to later reads. For "ready", both "ready" and "tcp
// ready" match, but "already" does not; line is written only on a match.
bool LineReader::ExpectWord(const std::string &word, Clock::time_point deadline, std::string *line)
{
    std::string got;
    while (ReadLine(&got, deadline)) {
        const std::string tail = " " + word;
        if (got == word || (got.size() > tail.size() &&
                            got.compare(got.size() - tail.size(), tail.size(), tail) == 0)) {
            if (line != nullptr)
                *line = got;
            return true;
        }
    }
    return false;
}

std::vector<std::string> ProbeCommand(const std::string &host, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"ip", "netns", "exec", host, TAVO_TEST_VPNPROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void FirewallTest::SetUp()
{
    ApplianceTest::SetUp();
    // The appliance root's script, in place of the recording stand-in.
    appliance::WriteFile(appliance::kScript, appliance::ReadFile(TAVO_TEST_SCRIPT), 0755);
}

void FirewallTest::TearDown()
{
    RunScript({"stop"});
    ApplianceTest::TearDown();
}

CommandResult FirewallTest::RunScript(const std::vector<std::string> &args,
                                      const std::vector<std::string> &env)
{
    // env takes the leading NAME=VALUE words as settings for this run alone, and the first other
    // word as the program.
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(appliance::kScript);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

bool FirewallTest::PptpHelperAvailable(std::string *why)
{
    // -1 means not tried yet; the answer is then kept for the life of the process.
    static int available = -1;
    static std::string reason;
    if (available < 0) {
        // A scratch chain: the rule loads only when the kernel knows the helper.
        const CommandResult r =
            RunCommand({"sh", "-c",
                        "iptables -w -t raw -N FWTEST_HELPER && "
                        "iptables -w -t raw -A FWTEST_HELPER -p tcp --dport 1723 "
                        "-j CT --helper pptp; rc=$?; "
                        "iptables -w -t raw -F FWTEST_HELPER; "
                        "iptables -w -t raw -X FWTEST_HELPER; exit $rc"});
        available = r.status == 0;
        reason = "the kernel cannot attach the pptp conntrack helper (nf_conntrack_pptp): " + r.err;
    }
    if (why != nullptr)
        *why = reason;
    return available == 1;
}

} // namespace firewall
