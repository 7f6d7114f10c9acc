// The bounded wait behind TLIBCExecl's TLIBC_EXEC_TIMEOUT, driven with a
// bound of milliseconds instead of the public one, through the library's
// internal interface.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal.h"
#include "test_support.h"

namespace {

using tavo::core::ChildStdio;
using tavo::core::OpenChildStream;
using tavo::core::SpawnChild;
using tavo::core::WaitChild;
using tavo::core::WaitMethod;
using tavotest::StateOf;
using tavotest::TempDir;

const char *const kChild = CORE_CHILD_PATH;
constexpr int kOptions = TLIBC_EXEC_DEFAULT;

pid_t Spawn(std::initializer_list<const char *> args)
{
    std::vector<char *> argv{const_cast<char *>(kChild)};
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (SpawnChild(kChild, argv.data(), kOptions, ChildStdio{}, &pid) != 0)
        return -1;
    return pid;
}

// Polls for cond for up to a generous limit: the events waited for here take
// milliseconds, the limit only stops a broken build from hanging.
template <typename F> bool Eventually(F &&cond)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool Dead(pid_t pid)
{
    const char state = StateOf(pid);
    return state == 0 || state == 'Z';
}

// A broken build must not leave a grandchild behind holding the test's
// output open.
void KillIfAlive(pid_t pid)
{
    if (!Dead(pid))
        kill(pid, SIGKILL);
}

class BoundedWait : public testing::TestWithParam<WaitMethod> {};

TEST_P(BoundedWait, KillsTheWholeGroupAtTheBound)
{
    TempDir dir;
    const std::string pidfile = dir.File("grandchild.pid");
    const pid_t pid = Spawn({"-", "grandchild", pidfile.c_str()});
    ASSERT_GT(pid, 0);
    // Wait until the grandchild runs, so the bound cannot pass before it exists.
    ASSERT_TRUE(Eventually([&] { return tavotest::fs::exists(pidfile); }));
    const pid_t grandchild = std::stoi(tavotest::ReadExistingFile(pidfile));
    ASSERT_EQ(getpgid(grandchild), pid);

    TLIBCErrClear();
    EXPECT_EQ(WaitChild(pid, true, 50, GetParam()), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_TIMEOUT);
    // The child is reaped...
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // ...and the grandchild, which nobody waits for here, dies with its group.
    EXPECT_TRUE(Eventually([&] { return Dead(grandchild); }))
        << "grandchild " << grandchild << " still running";
    KillIfAlive(grandchild);
}

TEST_P(BoundedWait, ChildEndingInTimeIsCodedAsExecl)
{
    struct Case {
        const char *command;
        const char *arg;
        int rc;
    };
    for (const Case &c :
         {Case{"exit", "0", 0}, Case{"exit", "7", 7}, Case{"signal", "15", 128 + SIGTERM}}) {
        const pid_t pid = Spawn({"-", c.command, c.arg});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitChild(pid, true, TLIBC_EXEC_TIMEOUT_MS, GetParam()), c.rc)
            << c.command << " " << c.arg;
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, BoundedWait,
                         testing::Values(WaitMethod::kPidfd, WaitMethod::kPolling),
                         [](const testing::TestParamInfo<WaitMethod> &p) {
                             return std::string(p.param == WaitMethod::kPidfd ? "Pidfd"
                                                                              : "Polling");
                         });

TEST(BoundedWait, SignalsDoNotCutTheWaitShort)
{
    // A handler without SA_RESTART makes poll fail with EINTR; the wait goes on.
    struct sigaction act = {};
    act.sa_handler = [](int) {};
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    TempDir dir;
    const std::string pidfile = dir.File("grandchild.pid");
    const pid_t pid = Spawn({"-", "grandchild", pidfile.c_str()});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Eventually([&] { return tavotest::fs::exists(pidfile); }));
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
        while (!done) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    TLIBCErrClear();
    const int rc = WaitChild(pid, true, 200, WaitMethod::kPidfd);
    done = true;
    pester.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_TIMEOUT);
    const pid_t grandchild = std::stoi(tavotest::ReadExistingFile(pidfile));
    EXPECT_TRUE(Eventually([&] { return Dead(grandchild); }));
    KillIfAlive(grandchild);
}

} // namespace

namespace {

FILE *OpenBounded(bool writing, std::initializer_list<const char *> args, int timeout_ms)
{
    std::vector<char *> argv{const_cast<char *>(kChild)};
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    return OpenChildStream(kChild, argv.data(), writing, timeout_ms);
}

// A child that stops writing in the middle cannot hold a reader past the
// bound: the read fails, the child is killed, and the close says why.
TEST(BoundedStream, HungWriterEndsTheReadAtTheBound)
{
    FILE *stream = OpenBounded(false, {"-", "print-hang", "-A PREROUTING -j DNAT\n"}, 200);
    ASSERT_NE(stream, nullptr);
    char line[1024];
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "-A PREROUTING -j DNAT\n");
    EXPECT_EQ(fgets(line, sizeof line, stream), nullptr);
    EXPECT_TRUE(ferror(stream));
    TLIBCErrClear();
    EXPECT_EQ(TLIBCPclose(stream), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_TIMEOUT);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // reaped: nothing left to wait for
    EXPECT_EQ(errno, ECHILD);
}

// A child of TLIBCExecPipe that hangs, whether it hangs writing (print-hang)
// or reading (cat never sees the end of an input it is not given in time),
// is killed at the bound; what it wrote before is kept.
TEST(BoundedPipe, HungChildEndsAtTheBound)
{
    struct Case {
        std::vector<const char *> args;
        std::string input;
        std::string output;
    };
    const std::string big(4 << 20, 'x'); // more than the child reads before it would block
    for (const Case &c : {Case{{"-", "print-hang", "first\n"}, "", "first\n"},
                          Case{{"-", "print-hang", "second\n"}, big, "second\n"}}) {
        std::vector<char *> argv{const_cast<char *>(kChild)};
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        std::string output;
        TLIBCErrClear();
        EXPECT_EQ(tavo::core::ExecPipe(kChild, argv.data(), kOptions, c.input.data(),
                                       c.input.size(), &output, 200),
                  -1);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_TIMEOUT);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // reaped: nothing left to wait for
        EXPECT_EQ(errno, ECHILD);
    }
}

// A child that keeps running after its output was closed is bounded too.
TEST(BoundedStream, ChildOutlivingItsStreamIsKilledAtClose)
{
    TempDir dir;
    const std::string pidfile = dir.File("grandchild.pid");
    FILE *stream = OpenBounded(false, {"-", "grandchild", pidfile.c_str()}, 200);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(Eventually([&] { return tavotest::fs::exists(pidfile); }));
    const pid_t grandchild = std::stoi(tavotest::ReadExistingFile(pidfile));
    TLIBCErrClear();
    EXPECT_EQ(TLIBCPclose(stream), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_TIMEOUT);
    EXPECT_TRUE(Eventually([&] { return Dead(grandchild); }));
    KillIfAlive(grandchild);
}

// A writer whose child never reads is bounded as well.
TEST(BoundedStream, StuckReaderEndsTheWriteAtTheBound)
{
    TempDir dir;
    const std::string pidfile = dir.File("grandchild.pid");
    FILE *stream = OpenBounded(true, {"-", "grandchild", pidfile.c_str()}, 200);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(Eventually([&] { return tavotest::fs::exists(pidfile); }));
    const pid_t grandchild = std::stoi(tavotest::ReadExistingFile(pidfile));
    const std::string block(65536, 'x');
    bool failed = false;
    for (int i = 0; i < 64 && !failed; ++i)
        failed =
            fwrite(block.data(), 1, block.size(), stream) != block.size() || fflush(stream) != 0;
    EXPECT_TRUE(failed);
    EXPECT_EQ(TLIBCPclose(stream), -1);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_TIMEOUT);
    EXPECT_TRUE(Eventually([&] { return Dead(grandchild); }));
    KillIfAlive(grandchild);
}

// Within the bound the stream is an ordinary one, read to its end.
TEST(BoundedStream, OutputWithinTheBoundIsReadWhole)
{
    FILE *stream = OpenBounded(false, {"-", "print", "one\ntwo\n"}, TLIBC_EXEC_TIMEOUT_MS);
    ASSERT_NE(stream, nullptr);
    char line[64];
    std::string all;
    while (fgets(line, sizeof line, stream) != nullptr)
        all += line;
    EXPECT_FALSE(ferror(stream));
    EXPECT_EQ(all, "one\ntwo\n");
    EXPECT_EQ(TLIBCPclose(stream), 0);
}

} // namespace
