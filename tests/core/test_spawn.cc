// Child processes: TLIBCExecl, TLIBCPopen and TLIBCPclose, observed through
// the core_child helper program.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "test_support.h"
#include "text.h"

namespace {

using tavotest::ReadExistingFile;
using tavotest::TempDir;
using tavotest::WriteFile;
using testsupport::Lines;

// Runs the helper program through TLIBCExecl and TLIBCPopen and compares what the child reports
// about itself with what the chosen options should give it. The child's first argument says where
// its report goes, "-" being its standard output, and the second selects what it does. TLIBCExecl
// tests mostly read the report from a file in a TempDir, while PopenRead collects it from the
// stream. Several tests run the child again with the barest options as a control, which proves
// that the condition under test really was there to be inherited. Signal state, environment and
// standard descriptors belong to the whole test process, so tests that alter them put them back.
const char *const kChild = CORE_CHILD_PATH;
// Waiting is the one option that cannot be left out: RefusesBadOptionsAndPaths expects 0 to be
// refused. This is therefore the smallest set a control run can use.
constexpr int kNoOptions = TLIBC_EXEC_WAIT;

// Everything a child wrote to its standard output through TLIBCPopen, and
// TLIBCPclose's result.
struct Output {
    std::string text;
    int rc;
};

// Supplies the leading "-" and the terminating null pointer itself, so callers pass only the
// command and its arguments, all as C strings.
template <typename... Args> Output PopenRead(Args... args)
{
    // The cast matters in a variadic call: a plain 0 or NULL may be passed as an int, and the
    // callee would then read a pointer of the wrong width.
    FILE *stream = TLIBCPopen(kChild, "r", "-", args..., static_cast<char *>(nullptr));
    if (stream == nullptr)
        return {"<no stream>", -1000};
    std::string text;
    char buf[4096];
    size_t n;
    // Reads to end of file before closing, so a child with more output than a pipe holds can
    // finish. Appending by count keeps the NUL bytes that separate entries in the "args" and "env"
    // reports.
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0)
        text.append(buf, n);
    return {text, TLIBCPclose(stream)};
}

// What TLIBCExecPipe collected from core_child given args, and its result.
Output ExecPipe(const std::vector<std::string> &args, const std::string &input = "",
                int options = TLIBC_EXEC_DEFAULT)
{
    std::vector<char *> argv = {const_cast<char *>(kChild), const_cast<char *>("-")};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    char *output = nullptr;
    size_t size = 0;
    const int rc =
        TLIBCExecPipe(kChild, argv.data(), options, input.data(), input.size(), &output, &size);
    Output out{output == nullptr ? "<no output>" : std::string(output, size), rc};
    std::free(output);
    return out;
}

// Points one of this process's descriptors elsewhere for the life of the
// object.
class Redirect {
public:
    Redirect(int fd, const std::string &path, int flags) : fd_(fd)
    {
        std::fflush(nullptr);
        saved_.Reset(dup(fd));
        const tavo::common::UniqueFd target(open(path.c_str(), flags | O_CLOEXEC, 0600));
        dup2(target.Get(), fd);
    }
    ~Redirect()
    {
        std::fflush(nullptr);
        dup2(saved_.Get(), fd_);
    }

private:
    int fd_; // redirected, not owned
    tavo::common::UniqueFd saved_;
};

// Lets threads go only once all of them have arrived, so that they start
// together. The waiting ones sleep: under valgrind, which runs one thread at a
// time, spinning ones would keep the last from arriving for minutes.
class StartGate {
public:
    // The count must equal the number of threads that will call ArriveAndWait; with a larger one
    // they would sleep forever.
    explicit StartGate(int count) : waiting_for_(count) {}
    void ArriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The last thread to arrive brings the count to 0, wakes the others and goes on without
        // sleeping.
        if (--waiting_for_ <= 0) {
            open_.notify_all();
            return;
        }
        // The predicate is checked under the lock, so a spurious wakeup puts the thread back to
        // sleep.
        open_.wait(lock, [this] { return waiting_for_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    int waiting_for_;
};

// Children that are still running pass; only state 'Z', ended but not waited for, is a failure.
void ExpectNoZombies()
{
    for (const auto &child : tavotest::ChildProcesses())
        EXPECT_NE(child.second, 'Z') << "unreaped child " << child.first;
}

// ---- arguments and environment ----

// clang-format off
const std::vector<std::string> kAwkwardArgs = {
    "two words", "'single quoted'", "\"double quoted\"", "a;b", "$(touch pwned)", "`id`", "*", "",
    "tab\there", "new\nline", "back\\slash", "-x", "|", "&& exit 3", ">out", "$HOME", "%s%n"};

TEST(Spawn, ArgumentsArriveUnchanged)
{
    TempDir dir;
    const std::string out = dir.File("args");
    const auto &a = kAwkwardArgs;
    ASSERT_EQ(TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, out.c_str(), "args", a[0].c_str(), a[1].c_str(),
                         a[2].c_str(), a[3].c_str(), a[4].c_str(), a[5].c_str(), a[6].c_str(), a[7].c_str(),
                         a[8].c_str(), a[9].c_str(), a[10].c_str(), a[11].c_str(), a[12].c_str(), a[13].c_str(),
                         a[14].c_str(), a[15].c_str(), a[16].c_str(), static_cast<char *>(nullptr)),
              0);
    EXPECT_EQ(tavotest::SplitNul(ReadExistingFile(out)), kAwkwardArgs);

    const Output o = PopenRead("args", a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(),
                               a[5].c_str(), a[6].c_str(), a[7].c_str(), a[8].c_str(), a[9].c_str(),
                               a[10].c_str(), a[11].c_str(), a[12].c_str(), a[13].c_str(), a[14].c_str(),
                               a[15].c_str(), a[16].c_str());
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(tavotest::SplitNul(o.text), kAwkwardArgs);
}

// Calls TLIBCExecl with exactly N arguments after the path.
template <size_t... I>
int ExeclWithArgs(const std::array<const char *, sizeof...(I)> &args, std::index_sequence<I...>)
{
    // A variadic function cannot take an array, so the index pack spells out args[0], args[1] and
    // so on as separate arguments.
    return TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, args[I]..., static_cast<char *>(nullptr));
}

template <size_t N>
std::pair<int, std::string> RunWithArgCount(const std::string &out)
{
    std::array<const char *, N> args;
    args.fill("x");
    args[0] = out.c_str();
    args[1] = "args";
    const int rc = ExeclWithArgs(args, std::make_index_sequence<N>());
    return {rc, tavotest::fs::exists(out) ? ReadExistingFile(out) : std::string("<not run>")};
}

TEST(Spawn, SixtyFourArgumentsAtMost)
{
    TempDir dir;
    const auto ok = RunWithArgCount<64>(dir.File("64"));
    EXPECT_EQ(ok.first, 0);
    // 64 arguments less the output path and "args" leave 62 for the child to list.
    EXPECT_EQ(tavotest::SplitNul(ok.second).size(), 62u);
    TLIBCErrClear();
    // One argument too many must refuse the whole call; running the child with a shortened list
    // would leave a file behind.
    const auto refused = RunWithArgCount<65>(dir.File("65"));
    EXPECT_LT(refused.first, 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    EXPECT_EQ(refused.second, "<not run>");
}

TEST(Spawn, FixedEnvironmentUnlessKeepEnv)
{
    TempDir dir;
    ASSERT_EQ(setenv("TAVOCORE_TEST_MARK", "present", 1), 0);
    const std::string fixed = dir.File("fixed");
    const std::string kept = dir.File("kept");
    ASSERT_EQ(TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, fixed.c_str(), "env", static_cast<char *>(nullptr)), 0);
    ASSERT_EQ(TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT | TLIBC_EXEC_KEEP_ENV, kept.c_str(), "env",
                         static_cast<char *>(nullptr)),
              0);
    unsetenv("TAVOCORE_TEST_MARK");
    EXPECT_EQ(tavotest::SplitNul(ReadExistingFile(fixed)),
              (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}));
    const auto keptEnv = tavotest::SplitNul(ReadExistingFile(kept));
    EXPECT_NE(std::find(keptEnv.begin(), keptEnv.end(), "TAVOCORE_TEST_MARK=present"), keptEnv.end());

    const Output o = PopenRead("env");
    EXPECT_EQ(tavotest::SplitNul(o.text),
              (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}));
}

TEST(Spawn, SearchPathOnlyWhenAsked)
{
    TempDir dir;
    const std::string out = dir.File("out");
    const std::string name = tavotest::fs::path(kChild).filename().string();
    const std::string bin = tavotest::fs::path(kChild).parent_path().string();
    const char *old = std::getenv("PATH");
    const std::string saved = old != nullptr ? old : "";
    ASSERT_EQ(setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1), 0);
    TLIBCErrClear();
    const int without = TLIBCExecl(name.c_str(), kNoOptions, out.c_str(), "print", "x", static_cast<char *>(nullptr));
    const int with = TLIBCExecl(name.c_str(), kNoOptions | TLIBC_EXEC_SEARCH_PATH, out.c_str(), "print", "found",
                                static_cast<char *>(nullptr));
    setenv("PATH", saved.c_str(), 1);
    EXPECT_LT(without, 0);
    EXPECT_EQ(with, 0);
    EXPECT_EQ(ReadExistingFile(out), "found");
}

// ---- descriptors ----

TEST(Spawn, InheritedDescriptorsAreClosed)
{
    TempDir dir;
    // Opened without O_CLOEXEC: only TLIBC_EXEC_CLOSE_FDS keeps it from the child.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GT(leaky, 2);
    const std::string closed = dir.File("closed");
    const std::string open_fds = dir.File("open");
    const int rc_closed = TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, closed.c_str(), "fds", static_cast<char *>(nullptr));
    const int rc_open = TLIBCExecl(kChild, kNoOptions, open_fds.c_str(), "fds", static_cast<char *>(nullptr));
    const Output popen = PopenRead("fds");
    close(leaky);

    EXPECT_EQ(rc_closed, 0);
    EXPECT_EQ(Lines(ReadExistingFile(closed)), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(popen.rc, 0);
    EXPECT_EQ(Lines(popen.text), (std::vector<std::string>{"0", "1", "2"}));
    // The control: without the option the descriptor is there.
    EXPECT_EQ(rc_open, 0);
    const auto inherited = Lines(ReadExistingFile(open_fds));
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), std::to_string(leaky)), inherited.end());
}

TEST(Spawn, StandardInputIsDevNull)
{
    TempDir dir;
    WriteFile(dir.File("stdin"), "");
    Redirect in(STDIN_FILENO, dir.File("stdin"), O_RDONLY);
    const std::string with = dir.File("with");
    const std::string without = dir.File("without");
    ASSERT_EQ(TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, with.c_str(), "stdin", static_cast<char *>(nullptr)), 0);
    ASSERT_EQ(TLIBCExecl(kChild, kNoOptions, without.c_str(), "stdin", static_cast<char *>(nullptr)), 0);
    const Output popen = PopenRead("stdin");
    EXPECT_EQ(ReadExistingFile(with), "/dev/null");
    EXPECT_EQ(popen.text, "/dev/null");
    EXPECT_EQ(ReadExistingFile(without), dir.File("stdin"));
}

TEST(Spawn, StdoutToStderrKeepsTheCallersStdoutClean)
{
    TempDir dir;
    const std::string out = dir.File("stdout");
    const std::string err = dir.File("stderr");
    int rc_to_stderr, rc_plain;
    {
        Redirect o(STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC);
        Redirect e(STDERR_FILENO, err, O_WRONLY | O_CREAT | O_TRUNC);
        rc_to_stderr = TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, "-", "print", "to-stderr", static_cast<char *>(nullptr));
        rc_plain = TLIBCExecl(kChild, kNoOptions, "-", "print", "to-stdout", static_cast<char *>(nullptr));
    }
    EXPECT_EQ(rc_to_stderr, 0);
    EXPECT_EQ(rc_plain, 0);
    EXPECT_EQ(ReadExistingFile(err), "to-stderr");
    EXPECT_EQ(ReadExistingFile(out), "to-stdout");
}

// ---- signals and process groups ----

uint64_t StatusMask(const std::string &status, const std::string &field)
{
    for (const std::string &line : Lines(status)) {
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(field.size()), nullptr, 16);
    }
    return ~uint64_t{0};
}

TEST(Spawn, ResetSignalsGivesDefaultsAndAnEmptyMask)
{
    TempDir dir;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr1;
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old_usr1), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    const std::string reset = dir.File("reset");
    const std::string kept = dir.File("kept");
    const int rc_reset = TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, reset.c_str(), "sigstate", static_cast<char *>(nullptr));
    const int rc_kept = TLIBCExecl(kChild, kNoOptions, kept.c_str(), "sigstate", static_cast<char *>(nullptr));
    const Output popen = PopenRead("sigstate");

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);

    const uint64_t usr1 = uint64_t{1} << (SIGUSR1 - 1);
    const uint64_t usr2 = uint64_t{1} << (SIGUSR2 - 1);
    ASSERT_EQ(rc_reset, 0);
    ASSERT_EQ(rc_kept, 0);
    EXPECT_EQ(StatusMask(ReadExistingFile(reset), "SigIgn:") & usr1, 0u);
    EXPECT_EQ(StatusMask(ReadExistingFile(reset), "SigBlk:"), 0u);
    EXPECT_EQ(StatusMask(popen.text, "SigIgn:") & usr1, 0u);
    EXPECT_EQ(StatusMask(popen.text, "SigBlk:"), 0u);
    // The control: inherited without the option.
    EXPECT_NE(StatusMask(ReadExistingFile(kept), "SigIgn:") & usr1, 0u);
    EXPECT_NE(StatusMask(ReadExistingFile(kept), "SigBlk:") & usr2, 0u);
}

TEST(Spawn, TimeoutOptionPutsTheChildInAGroupOfItsOwn)
{
    TempDir dir;
    const std::string own = dir.File("own");
    const std::string shared = dir.File("shared");
    ASSERT_EQ(TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, own.c_str(), "pgid", static_cast<char *>(nullptr)), 0);
    ASSERT_EQ(TLIBCExecl(kChild, kNoOptions, shared.c_str(), "pgid", static_cast<char *>(nullptr)), 0);
    int pid = 0, pgid = 0;
    std::istringstream(ReadExistingFile(own)) >> pid >> pgid;
    EXPECT_EQ(pgid, pid);
    std::istringstream(ReadExistingFile(shared)) >> pid >> pgid;
    EXPECT_EQ(pgid, getpgrp());
    std::istringstream(PopenRead("pgid").text) >> pid >> pgid;
    EXPECT_EQ(pgid, pid);
}

// ---- results ----

struct EndCase {
    // Becomes part of the test's name, so it must be unique and limited to letters, digits and
    // underscores.
    const char *name;
    const char *command;
    const char *arg;
    int rc;
};
// clang-format on

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << testing::PrintToString(std::string(c.name));
}

class ChildEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ChildEnd, IsCodedTheSameByExeclAndPclose)
{
    const EndCase &c = GetParam();
    const std::vector<int> fds = tavotest::OpenFds();
    TLIBCErrClear();
    EXPECT_EQ(
        TLIBCExecl(kChild, TLIBC_EXEC_DEFAULT, "-", c.command, c.arg, static_cast<char *>(nullptr)),
        c.rc);
    EXPECT_EQ(TLIBCErrGet(), c.rc == 0 ? TLIBC_E_NONE : TLIBC_E_CHILD);
    TLIBCErrClear();
    EXPECT_EQ(TLIBCExecl(kChild, kNoOptions, "-", c.command, c.arg, static_cast<char *>(nullptr)),
              c.rc);
    TLIBCErrClear();
    EXPECT_EQ(PopenRead(c.command, c.arg).rc, c.rc);
    EXPECT_EQ(TLIBCErrGet(), c.rc == 0 ? TLIBC_E_NONE : TLIBC_E_CHILD);
    TLIBCErrClear();
    EXPECT_EQ(ExecPipe({c.command, c.arg}).rc, c.rc);
    EXPECT_EQ(TLIBCErrGet(), c.rc == 0 ? TLIBC_E_NONE : TLIBC_E_CHILD);
    EXPECT_EQ(tavotest::OpenFds(), fds); // no pidfd or pipe end left behind
}

INSTANTIATE_TEST_SUITE_P(Endings, ChildEnd,
                         testing::Values(EndCase{"Success", "exit", "0", 0},
                                         EndCase{"One", "exit", "1", 1},
                                         EndCase{"Max", "exit", "255", 255},
                                         EndCase{"Terminated", "signal", "15", 128 + SIGTERM},
                                         EndCase{"Killed", "signal", "9", 128 + SIGKILL},
                                         EndCase{"Segfault", "signal", "11", 128 + SIGSEGV}),
                         [](const testing::TestParamInfo<EndCase> &p) {
                             return std::string(p.param.name);
                         });

class Unrunnable : public testing::TestWithParam<const char *> {
protected:
    // A path that names something that cannot be executed.
    std::string Make(const std::string &what)
    {
        if (what == "missing")
            return dir_.File("missing");
        if (what == "directory")
            return dir_.Path().string();
        // The case name doubles as the file name, so each remaining case gets a file of its own.
        const std::string path = dir_.File(what);
        if (what == "not-executable") {
            WriteFile(path, "#!/bin/sh\nexit 0\n");
            chmod(path.c_str(), 0644);
        } else { // executable but no known format: must not fall back to a shell
            // The content is a valid shell command without a "#!" line. exec rejects it as an
            // unknown format, but a fallback to sh would run it and create "ran", which
            // FailsToStart looks for.
            WriteFile(path, "touch " + dir_.File("ran") + "\n");
            chmod(path.c_str(), 0755);
        }
        return path;
    }
    // GoogleTest builds a new fixture object for every test, so no case sees files left by
    // another.
    TempDir dir_;
};

TEST_P(Unrunnable, FailsToStart)
{
    const std::string path = Make(GetParam());
    const std::vector<int> fds = tavotest::OpenFds();
    TLIBCErrClear();
    EXPECT_LT(TLIBCExecl(path.c_str(), TLIBC_EXEC_DEFAULT, static_cast<char *>(nullptr)), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_SPAWN);
    EXPECT_NE(TLIBCErrorGetErrno(), 0);
    TLIBCErrClear();
    EXPECT_EQ(TLIBCPopen(path.c_str(), "r", static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_SPAWN);
    EXPECT_EQ(TLIBCPopen(path.c_str(), "w", static_cast<char *>(nullptr)), nullptr);
    TLIBCErrClear();
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    char *output = nullptr;
    size_t size = 1;
    EXPECT_LT(TLIBCExecPipe(argv[0], argv, TLIBC_EXEC_DEFAULT, "x", 1, &output, &size), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_SPAWN);
    EXPECT_EQ(std::string(output == nullptr ? "<none>" : output), "");
    EXPECT_EQ(size, 0u);
    std::free(output);
    EXPECT_EQ(tavotest::OpenFds(), fds);
    EXPECT_FALSE(tavotest::fs::exists(dir_.File("ran")));
    ExpectNoZombies();
}

INSTANTIATE_TEST_SUITE_P(Programs, Unrunnable,
                         testing::Values("missing", "not-executable", "directory",
                                         "unknown-format"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             std::string name = p.param;
                             // GoogleTest does not accept hyphens in parameter names:
                             // "not-executable" becomes "notexecutable".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST(Spawn, RefusesBadOptionsAndPaths)
{
    // The first two values lack the wait bit, the third adds a bit to the default set, and -1 has
    // every bit set.
    for (int options : {0, TLIBC_EXEC_DEFAULT & ~TLIBC_EXEC_WAIT, TLIBC_EXEC_DEFAULT | 0x100, -1}) {
        TLIBCErrClear();
        EXPECT_LT(TLIBCExecl(kChild, options, "-", "exit", "0", static_cast<char *>(nullptr)), 0)
            << options;
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    }
    EXPECT_LT(TLIBCExecl(nullptr, TLIBC_EXEC_DEFAULT, static_cast<char *>(nullptr)), 0);
    EXPECT_LT(TLIBCExecl("", TLIBC_EXEC_DEFAULT, static_cast<char *>(nullptr)), 0);
    // Only plain "r" and "w" are modes here. Even "re" and "we", which glibc's popen accepts for
    // close-on-exec, must be refused.
    for (const char *mode : {"", "rw", "r+", "we", "re", "a"}) {
        TLIBCErrClear();
        EXPECT_EQ(TLIBCPopen(kChild, mode, "-", "exit", "0", static_cast<char *>(nullptr)), nullptr)
            << mode;
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    }
    EXPECT_EQ(TLIBCPopen(kChild, nullptr, static_cast<char *>(nullptr)), nullptr);
    ExpectNoZombies();
}

// ---- input and output at once ----

// Input fed while the output is read: a child that echoes more than a pipe
// holds would block both sides if either waited for the other to finish.
struct PipeCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    int options;
    std::string output; // what is collected
    int rc;
};

void PrintTo(const PipeCase &c, std::ostream *os) { *os << c.name; }

std::string ManyLines()
{
    std::string data;
    for (int i = 0; i < 100000; ++i) // more than a pipe holds, either way
        data += "line " + std::to_string(i) + "\n";
    return data;
}

const int kWithErrors = TLIBC_EXEC_DEFAULT | TLIBC_EXEC_STDERR_TO_OUTPUT;
// clang-format off
const PipeCase kPipeCases[] = {
    {"EchoesMoreThanAPipeHolds", {"cat"}, ManyLines(), TLIBC_EXEC_DEFAULT, ManyLines(), 0},
    {"NoInput", {"cat"}, "", TLIBC_EXEC_DEFAULT, "", 0},
    {"ErrorsCollectedWhenAsked", {"print-both", "out\n", "err\n"}, "", kWithErrors, "out\nerr\n", 0},
    {"ErrorsLeftAloneOtherwise", {"print-both", "out\n", "err\n"}, "", TLIBC_EXEC_DEFAULT, "out\n", 0},
    {"ChildThatStopsReadingIsNoFailure", {"exit", "3"}, ManyLines(), TLIBC_EXEC_DEFAULT, "", 3},
    {"NulBytesKept", {"cat"}, std::string("a\0b", 3), TLIBC_EXEC_DEFAULT, std::string("a\0b", 3), 0},
};
// clang-format on

class Pipe : public testing::TestWithParam<PipeCase> {};

TEST_P(Pipe, FeedsAndCollects)
{
    const PipeCase &c = GetParam();
    const std::vector<int> fds = tavotest::OpenFds();
    signal(SIGPIPE, SIG_IGN); // as a caller must, for the child that stops reading
    TempDir dir;
    Output out;
    {
        Redirect errors(STDERR_FILENO, dir.File("stderr"), O_WRONLY | O_CREAT | O_TRUNC);
        out = ExecPipe(c.args, c.input, c.options);
    }
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(out.rc, c.rc);
    EXPECT_TRUE(out.text == c.output) << out.text.size() << " bytes: " << out.text.substr(0, 80);
    const bool errors_collected = (c.options & TLIBC_EXEC_STDERR_TO_OUTPUT) != 0;
    if (c.args[0] == "print-both") {
        EXPECT_EQ(ReadExistingFile(dir.File("stderr")), errors_collected ? "" : "err\n");
    }
    EXPECT_EQ(tavotest::OpenFds(), fds);
    ExpectNoZombies();
}

INSTANTIATE_TEST_SUITE_P(Cases, Pipe, testing::ValuesIn(kPipeCases),
                         [](const testing::TestParamInfo<PipeCase> &p) {
                             return std::string(p.param.name);
                         });

TEST(Pipe, RefusesBadArguments)
{
    char *argv[] = {const_cast<char *>(kChild), const_cast<char *>("-"), const_cast<char *>("exit"),
                    const_cast<char *>("0"), nullptr};
    char *empty[] = {nullptr};
    char *output = nullptr;
    size_t size = 0;
    struct Bad {
        const char *path;
        char **argv;
        int options;
        const char *input;
        size_t input_size;
        char **output;
    } cases[] = {
        {nullptr, argv, TLIBC_EXEC_DEFAULT, "", 0, &output},
        {kChild, nullptr, TLIBC_EXEC_DEFAULT, "", 0, &output},
        {kChild, empty, TLIBC_EXEC_DEFAULT, "", 0, &output},
        {kChild, argv, TLIBC_EXEC_DEFAULT & ~TLIBC_EXEC_WAIT, "", 0, &output},
        {kChild, argv, TLIBC_EXEC_DEFAULT | 0x200, "", 0, &output},
        {kChild, argv, TLIBC_EXEC_DEFAULT, nullptr, 1, &output},
        {kChild, argv, TLIBC_EXEC_DEFAULT, "", 0, nullptr},
    };
    for (const Bad &c : cases) {
        TLIBCErrClear();
        EXPECT_LT(TLIBCExecPipe(c.path, c.argv, c.options, c.input, c.input_size, c.output, &size),
                  0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
        std::free(output);
        output = nullptr;
    }
    ExpectNoZombies();
}

// ---- streams ----

TEST(Popen, WriteModeFeedsTheChildsStandardInput)
{
    TempDir dir;
    const std::string out = dir.File("out");
    FILE *stream = TLIBCPopen(kChild, "w", out.c_str(), "cat", static_cast<char *>(nullptr));
    ASSERT_NE(stream, nullptr);
    std::string data;
    for (int i = 0; i < 20000; ++i) // more than a pipe holds
        data += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), stream), data.size());
    EXPECT_EQ(TLIBCPclose(stream), 0);
    EXPECT_EQ(ReadExistingFile(out), data);
}

TEST(Popen, PcloseReapsTheChild)
{
    for (const char *code : {"0", "3"}) {
        FILE *stream = TLIBCPopen(kChild, "r", "-", "exit", code, static_cast<char *>(nullptr));
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(TLIBCPclose(stream), std::atoi(code));
    }
    // Closing before reading everything still reaps.
    FILE *stream = TLIBCPopen(kChild, "r", "-", "print", "unread", static_cast<char *>(nullptr));
    ASSERT_NE(stream, nullptr);
    // The child may exit normally or be ended by SIGPIPE, which would be coded as 141, so any
    // result but a failure is accepted.
    EXPECT_GE(TLIBCPclose(stream), 0);
    // Stricter than ExpectNoZombies: no child may be left in any state.
    EXPECT_TRUE(tavotest::ChildProcesses().empty());
}

TEST(Popen, RefusesAForeignStreamAndLeavesItOpen)
{
    FILE *foreign = std::fopen("/dev/null", "r");
    ASSERT_NE(foreign, nullptr);
    TLIBCErrClear();
    EXPECT_EQ(TLIBCPclose(foreign), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    // The refused stream must still own an open descriptor, and the reads below show that it still
    // works: /dev/null gives end of file without an error.
    EXPECT_GE(fcntl(fileno(foreign), F_GETFD), 0);
    EXPECT_EQ(std::fgetc(foreign), EOF);
    EXPECT_FALSE(std::ferror(foreign));
    EXPECT_EQ(std::fclose(foreign), 0);
    EXPECT_EQ(TLIBCPclose(nullptr), -1);
}

TEST(Popen, ManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    StartGate gate(kThreads);
    // Each thread writes only to its own element, so no lock is needed, and the main thread reads
    // them after joining.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &gate, &failures] {
            gate.ArriveAndWait();
            for (int r = 0; r < kRounds; ++r) {
                // Different for each thread and round, such as "3/17", so output that reached the
                // wrong stream is noticed. A pipe end leaked into another thread's child could
                // also delay the end of file that PopenRead waits for.
                const std::string mark = std::to_string(t) + "/" + std::to_string(r);
                const Output o = PopenRead("print", mark.c_str());
                if (o.rc != 0 || o.text != mark)
                    failures[t].push_back(mark + " -> rc " + std::to_string(o.rc) + " text '" +
                                          o.text + "'");
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(failures[t].empty()) << failures[t].front();
    EXPECT_TRUE(tavotest::ChildProcesses().empty());
}

} // namespace
