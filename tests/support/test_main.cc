// The main of every test program. Built for a cross target, whose tests run
// under qemu-user, it leaves out the cases that cannot hold under the
// emulator, each named below with the emulator's reason, and says so for
// each of them that the program has.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cstdio>
#include <string>

namespace {

#ifdef TAVO_TEST_UNDER_EMULATION
struct EmulatorSkip {
    const char *pattern; // gtest's: '*' and '?'
    const char *reason;
};

constexpr char kFailedExec[] =
    "qemu-user runs posix_spawn as a plain fork: a program that cannot be started looks "
    "started and exits 127";
constexpr char kEnvironmentOrder[] = "qemu-user reorders the environment it passes on";
constexpr char kSignalDispositions[] =
    "qemu-user shows its own signal dispositions in /proc/PID/status, not the program's";
constexpr char kThreadedFork[] =
    "a fork in a multithreaded program can deadlock in qemu-user: the clients started from "
    "the test's threads hang before their exec";
constexpr char kTracedEmulator[] =
    "strace sees the emulator's system calls, not the program's, and qemu-user has no "
    "PR_SET_CHILD_SUBREAPER";

constexpr char kSeccomp[] =
    "qemu-user does not install a seccomp filter for the program it runs (the filter would "
    "see the emulator's system calls)";

const EmulatorSkip kSkips[] = {
    {"Programs/Unrunnable.FailsToStart/*", kFailedExec},
    {"Spawn.SearchPathOnlyWhenAsked", kFailedExec},
    {"Device/SupportTest.AllMethodsAgree/DumpMissing", kFailedExec},
    {"Device/SupportTest.AllMethodsAgree/DumpNotExecutable", kFailedExec},
    {"Matrix/FaultTest.AnswerLogsFilesAndRecovery/ScriptNotExecutable", kFailedExec},
    {"Spawn.FixedEnvironmentUnlessKeepEnv", kEnvironmentOrder},
    {"Spawn.ResetSignalsGivesDefaultsAndAnEmptyMask", kSignalDispositions},
    {"SweepTest.*", kTracedEmulator},
    {"ConcurrencyTest.*", kThreadedFork},
    {"Network.DetailsWithoutNetlinkFail", kSeccomp},
};

bool Matches(const char *pattern, const std::string &name)
{
    return ::fnmatch(pattern, name.c_str(), 0) == 0;
}

// Adds the skipped cases to the negative part of the filter, after telling
// which of the program's cases they are.
void LeaveOutUnderEmulation()
{
    const std::string filter = GTEST_FLAG_GET(filter);
    const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    std::string negative;
    for (const EmulatorSkip &skip : kSkips) {
        negative += std::string(negative.empty() ? "" : ":") + skip.pattern;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite &suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const std::string name =
                    std::string(suite.name()) + "." + suite.GetTestInfo(t)->name();
                if (Matches(skip.pattern, name))
                    std::printf("[ EMULATED ] %s not run: %s\n", name.c_str(), skip.reason);
            }
        }
    }
    const bool has_negative = filter.find('-') != std::string::npos;
    GTEST_FLAG_SET(filter, filter + (has_negative ? ":" : "-") + negative);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
#ifdef TAVO_TEST_UNDER_EMULATION
    LeaveOutUnderEmulation();
#endif
    return RUN_ALL_TESTS();
}
