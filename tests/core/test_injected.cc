// Failures of the system calls beneath the library that nothing real makes
// on demand: a wait for a child, the lock of a new file, the listing of a
// folder. The probe program
// makes one call of the library under strace, with one of its system calls
// made to fail, and reports the call's result and the children it left.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace {

using tavotest::ReadExistingFile;
using tavotest::StateOf;
using tavotest::TempDir;
using tavotest::WriteFile;

const std::string kStrace = STRACE_PATH;
const std::string kProbe = TLIBC_PROBE_PATH;
const std::string kChild = CORE_CHILD_PATH;

// The probe's report line, as it prints it for an expected call.
std::string Report(int rc, int error, int err, int children)
{
    char line[96];
    std::snprintf(line, sizeof line, "rc=%d error=0x%04x errno=%d children=%d\n", rc, error, err,
                  children);
    return line;
}

// The probe under strace, each injection one -e inject=... expression.
// LeakSanitizer cannot work under a tracer: a sanitizer build's leak check
// stays with the runs that are not traced.
testsupport::Output RunProbe(const std::vector<std::string> &injections,
                             const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {kStrace, "-o", "/dev/null", "-E",
                                     testsupport::AsanOptionsWithoutLeakCheck()};
    for (const std::string &injection : injections)
        argv.insert(argv.end(), {"-e", "inject=" + injection});
    argv.push_back(kProbe);
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv);
}

// Polls for the process's end for up to a generous limit: a killed process
// ends within milliseconds, the limit only stops a broken build from hanging.
bool EventuallyDead(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const char state = StateOf(pid);
        if (state == 0 || state == 'Z')
            return true;
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class Injected : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(kStrace.c_str(), X_OK) != 0)
            GTEST_SKIP() << "strace is not installed";
    }
};

struct WaitCase {
    const char *name;
    std::vector<std::string> injections;
    std::vector<std::string> probe;
};

// Every wait of the library that can fail, for a child that would run on:
// whatever the failure, the child is killed and reaped before the call
// answers TLIBC_E_WAIT.
TEST_F(Injected, AFailedWaitLeavesNoChild)
{
    const std::vector<std::string> hang = {kChild, "/dev/null", "print-hang", "x"};
    auto execl = [&](const char *bound) {
        std::vector<std::string> args = {"execl", bound};
        args.insert(args.end(), hang.begin(), hang.end());
        return args;
    };
    // clang-format off
    const WaitCase cases[] = {
        {"unbounded wait", {"wait4:error=EIO:when=1"}, execl("unbounded")},
        {"first look at a bounded child", {"wait4:error=EIO:when=1"}, execl("bounded")},
        // poll or ppoll, whichever the C library or the emulator makes of poll().
        {"poll of its pidfd", {"poll,ppoll:error=EIO:when=1"}, execl("bounded")},
        {"look without a pidfd", {"pidfd_open:error=EMFILE:when=1", "wait4:error=EIO:when=2"},
         execl("bounded")},
        // The wait that reaps the killed child fails too: it is tried again.
        {"first look and the reap after the kill", {"wait4:error=EIO:when=1..2"},
         execl("bounded")},
    };
    // clang-format on
    for (const WaitCase &c : cases) {
        const testsupport::Output r = RunProbe(c.injections, c.probe);
        EXPECT_EQ(Report(-1, TLIBC_E_WAIT, EIO, 0), r.out) << c.name << "\n" << r.err;
    }
}

// The same for a stream's child, which has left a grandchild in its
// process group: the whole group goes.
TEST_F(Injected, AFailedWaitOfAStreamKillsTheGroup)
{
    const testsupport::Output r =
        RunProbe({"wait4:error=EIO:when=1"}, {"pclose", kChild, "-", "print-grandchild"});
    const std::string prefix = "line=";
    ASSERT_EQ(0u, r.out.rfind(prefix, 0)) << r.out << r.err;
    const pid_t grandchild = std::stoi(r.out.substr(prefix.size()));
    EXPECT_EQ(Report(-1, TLIBC_E_WAIT, EIO, 0), r.out.substr(r.out.find('\n') + 1)) << r.err;
    EXPECT_TRUE(EventuallyDead(grandchild)) << "grandchild " << grandchild << " still running";
    if (!EventuallyDead(grandchild))
        kill(grandchild, SIGKILL);
}

// Unlocked, the new file would be taken for an abandoned one by the next
// writer: the write fails instead, and leaves the file as it was.
TEST_F(Injected, ANewFileThatCannotBeLockedFailsTheWrite)
{
    TempDir dir;
    const std::string path = dir.File("settings.conf");
    const std::string old = "[SETTINGS]\nswitch=no\n";
    WriteFile(path, old);
    const testsupport::Output r = RunProbe({"flock:error=ENOLCK:when=1"}, {"add-section", path});
    EXPECT_EQ(Report(-1, TLIBC_E_OPEN, ENOLCK, 0), r.out) << r.err;
    EXPECT_EQ(old, ReadExistingFile(path));
    EXPECT_EQ(std::vector<std::string>{"settings.conf"}, dir.Entries());

    // Without the fault the same probe writes it.
    const testsupport::Output clean = RunProbe({}, {"add-section", path});
    EXPECT_EQ(Report(1, TLIBC_E_NONE, 0, 0), clean.out) << clean.err;
    EXPECT_EQ("[SETTINGS]\nswitch=yes\n", ReadExistingFile(path));
}

// A folder whose listing fails part way (as a 32-bit build without 64-bit
// offsets meets a 64-bit kernel's directory offsets) is not taken for one
// without abandoned new files: the write fails and leaves everything as it was.
TEST_F(Injected, AFailedListingOfTheFolderFailsTheWrite)
{
    TempDir dir;
    const std::string path = dir.File("settings.conf");
    const std::string old = "[SETTINGS]\nswitch=no\n";
    WriteFile(path, old);
    WriteFile(dir.File("settings.conf.tlibc-new-AbC123"), "[SETTINGS]\nswitch=half\n");
    const std::vector<std::string> before = dir.Entries();
    const testsupport::Output r = RunProbe({"getdents64:error=EIO:when=1"}, {"add-section", path});
    EXPECT_EQ(Report(-1, TLIBC_E_READ, EIO, 0), r.out) << r.err;
    EXPECT_EQ(old, ReadExistingFile(path));
    EXPECT_EQ(before, dir.Entries());

    // Without the fault the same write removes the abandoned file.
    const testsupport::Output clean = RunProbe({}, {"add-section", path});
    EXPECT_EQ(Report(1, TLIBC_E_NONE, 0, 0), clean.out) << clean.err;
    EXPECT_EQ(std::vector<std::string>{"settings.conf"}, dir.Entries());
}

} // namespace
