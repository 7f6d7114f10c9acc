// The fault matrix: every way an update (and the queries' own steps) can
// fail, each provoked by a real fault where one exists and by a failure
// point of the core library's test build only where nothing real reaches.
// For every row: the answer, the log lines in order, the settings file
// byte-for-byte the old one, nothing half-written left beside it, no
// temporary file (except where its removal failed), and the next update
// going through once the fault is gone.
#include "appliance_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace appliance;

namespace {

constexpr char kDumpFail[] = "%s:%d failed to dump conf into tmp file[0x%04X %s:%d]";
constexpr char kRemoveFail[] = "%s:%d failed to remove file[0x%04X %s:%d]";
constexpr char kApplyFail[] = "%s:%d failed to apply tmp conf[0x%04X %s:%d]";
constexpr char kRenameFail[] = "%s:%d failed to mv tmp conf back[0x%04X %s:%d]";
constexpr char kParamError[] = "%s:%d Required parameter error![0x%04X %s:%d]";
constexpr char kListAlloc[] = "%s:%d TLIBCSzListAlloc fail![0x%04X %s:%d]";

std::string Reload(const std::string &ret) { return "%s:%d Failed to reload DOS ret[" + ret + "]"; }

constexpr char kOld[] =
    "[SETTINGS]\ndos_protect=yes\npptp_passthrough_enable=no\nipsec_passthrough_enable=yes\n";
constexpr char kNew[] =
    "[SETTINGS]\ndos_protect=yes\npptp_passthrough_enable=yes\nipsec_passthrough_enable=no\n"
    "l2tp_passthrough_enable=yes\n";
constexpr char kSetParams[] = R"({"adapter":"wan","pptp_passthrough_enable":true,)"
                              R"("ipsec_passthrough_enable":false,"l2tp_passthrough_enable":true})";

// What the settings file is after the failure.
enum class Conf { kSame, kAbsent, kEmpty, kUntouched };
// What stands at the temporary path after the failure.
enum class Tmp { kNone, kDirLeft };

struct Fault {
    const char *name;
    const char *method;                        // "set", "get" or "status"
    const char *old_conf;                      // settings file before; nullptr: none
    std::function<void(ApplianceTest &)> make; // the real fault, if any
    const char *point;                         // the injected one, if any
    int code;
    std::vector<std::string> logs;
    int runs; // script runs
    Conf conf;
    Tmp tmp;
    std::function<void(ApplianceTest &)> repair;
    const char *params = kSetParams;
};
APPLIANCE_CASE_PRINTS_NAME(Fault)

void Nothing(ApplianceTest &) {}

void Mkdir(const std::string &path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path; }

// Fills the file system of /etc/fw_security up to its last block.
void FillConfFs()
{
    const std::string filler = std::string(kConfDir) + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

void RemoveFiller(ApplianceTest &) { unlink((std::string(kConfDir) + "/filler").c_str()); }

void MoreInodes(ApplianceTest &) { MustRun({"mount", "-o", "remount,nr_inodes=64", kConfDir}); }

// clang-format off
const Fault kFaults[] = {
    // ---- the update's checks: answered by the check, nothing touched ----
    {"SetUnsupported", "set", kOld, [](ApplianceTest &t) { t.SetDnatRule(false); }, nullptr, 5903,
     {}, 0, Conf::kSame, Tmp::kNone, [](ApplianceTest &t) { t.SetDnatRule(true); }},
    {"SetListAlloc", "set", kOld, Nothing, "tlibc/list/alloc", 5901, {kListAlloc}, 0, Conf::kSame,
     Tmp::kNone, Nothing},
    {"SetNoSuchInterface", "set", kOld, Nothing, nullptr, 4311,
     {"%s:%d No such interface [wan9][0x%04X %s:%d]"}, 0, Conf::kSame, Tmp::kNone, Nothing,
     R"({"adapter":"wan9","pptp_passthrough_enable":true,"ipsec_passthrough_enable":false,)"
     R"("l2tp_passthrough_enable":true})"},
    {"SetSwitchMissing", "set", kOld, Nothing, nullptr, 114, {kParamError}, 0, Conf::kSame,
     Tmp::kNone, Nothing, R"({"adapter":"wan","pptp_passthrough_enable":true})"},

    // ---- writing the temporary file, in the order of its steps ----
    // Before any temporary file exists: its removal reports too.
    {"HashAlloc", "set", kOld, Nothing, "tlibc/hash/alloc", 5901, {kDumpFail, kRemoveFail}, 0,
     Conf::kSame, Tmp::kNone, Nothing},
    {"SettingsPathIsDirectory", "set", nullptr,
     [](ApplianceTest &t) { Mkdir(t.ConfPath("wan")); }, nullptr, 5901, {kDumpFail, kRemoveFail},
     0, Conf::kUntouched, Tmp::kNone, [](ApplianceTest &t) { RemoveTree(t.ConfPath("wan")); }},
    // No inode left for the settings file: root, sysconf/ and the script use them all.
    {"SettingsFileCannotBeCreated", "set", nullptr,
     [](ApplianceTest &t) { t.SmallConfFs(64 * 1024, 3); }, nullptr, 5901,
     {kDumpFail, kRemoveFail}, 0, Conf::kAbsent, Tmp::kNone, MoreInodes},
    {"EarlierTmpNotRemovable", "set", kOld,
     [](ApplianceTest &t) {
         Mkdir(t.TmpPath("wan"));
         Mkdir(t.TmpPath("wan") + "/keep");
     },
     nullptr, 5901, {kDumpFail, kRemoveFail}, 0, Conf::kSame, Tmp::kDirLeft,
     [](ApplianceTest &t) { RemoveTree(t.TmpPath("wan")); }},
    // The settings file takes the last inode: none for the temporary file.
    {"TmpCannotBeCreated", "set", kOld,
     [](ApplianceTest &t) {
         t.SmallConfFs(64 * 1024, 4);
         WriteFile(t.ConfPath("wan"), kOld);
     },
     nullptr, 5901, {kDumpFail, kRemoveFail}, 0, Conf::kSame, Tmp::kNone, MoreInodes},
    {"SectionUnreadable", "set", "[SETTINGS]\npptp_passthrough_enable=yes\nnot a setting\n",
     Nothing, nullptr, 5901, {kDumpFail}, 0, Conf::kSame, Tmp::kNone,
     [](ApplianceTest &t) { WriteFile(t.ConfPath("wan"), kOld); }},
    {"SwitchValueCannotBeSet", "set", kOld, Nothing, "tlibc/hash/set", 5901, {kDumpFail}, 0,
     Conf::kSame, Tmp::kNone, Nothing},
    {"SectionWriteDiskFull", "set", kOld,
     [](ApplianceTest &t) {
         t.SmallConfFs(64 * 1024);
         WriteFile(t.ConfPath("wan"), kOld);
         FillConfFs();
     },
     nullptr, 5901, {kDumpFail}, 0, Conf::kSame, Tmp::kNone, RemoveFiller},
    {"SectionWriteFails", "set", kOld, Nothing, "tlibc/file/write", 5901, {kDumpFail}, 0,
     Conf::kSame, Tmp::kNone, Nothing},
    {"SectionSyncFails", "set", kOld, Nothing, "tlibc/file/sync", 5901, {kDumpFail}, 0, Conf::kSame,
     Tmp::kNone, Nothing},
    {"SectionRenameFails", "set", kOld, Nothing, "tlibc/file/rename", 5901, {kDumpFail}, 0,
     Conf::kSame, Tmp::kNone, Nothing},

    // ---- the first script run ----
    {"FirstRunFails", "set", kOld, [](ApplianceTest &t) { t.ScriptExit(1, 3); }, nullptr, 5901,
     {Reload("3"), kApplyFail}, 1, Conf::kSame, Tmp::kNone, Nothing},
    // The settings file was created empty for the update and stays so.
    {"FirstRunFailsWithoutSettingsFile", "set", nullptr,
     [](ApplianceTest &t) { t.ScriptExit(1, 1); }, nullptr, 5901, {Reload("1"), kApplyFail}, 1,
     Conf::kEmpty, Tmp::kNone, Nothing},
    {"ScriptKilledBySignal", "set", kOld,
     [](ApplianceTest &) { WriteFile(kScript, "#!/bin/sh\nkill -9 $$\n", 0755); }, nullptr, 5901,
     {Reload("137"), kApplyFail}, 0, Conf::kSame, Tmp::kNone,
     [](ApplianceTest &t) { t.InstallRecordingScript(); }},
    {"ScriptNotExecutable", "set", kOld, [](ApplianceTest &) { chmod(kScript, 0644); }, nullptr,
     5901, {Reload("-1"), kApplyFail}, 0, Conf::kSame, Tmp::kNone,
     [](ApplianceTest &) { chmod(kScript, 0755); }},

    // ---- the rename, after the script applied the new settings ----
    // The script put an empty folder in the temporary file's place: the
    // rename fails, the folder goes, and the restoring run works.
    {"RenameFailsRestoreWorks", "set", kOld,
     [](ApplianceTest &t) { t.ScriptAction(1, "empty-dir-at-tmp"); }, nullptr, 5901,
     {kRenameFail}, 2, Conf::kSame, Tmp::kNone, Nothing},
    {"RenameFailsTmpGone", "set", kOld, [](ApplianceTest &t) { t.ScriptAction(1, "rm-tmp"); },
     nullptr, 5901, {kRenameFail, kRemoveFail}, 2, Conf::kSame, Tmp::kNone, Nothing},
    {"RenameFailsRemoveFails", "set", kOld,
     [](ApplianceTest &t) { t.ScriptAction(1, "dir-at-tmp"); }, nullptr, 5901,
     {kRenameFail, kRemoveFail}, 2, Conf::kSame, Tmp::kDirLeft,
     [](ApplianceTest &t) { RemoveTree(t.TmpPath("wan")); }},
    {"RenameFailsRestoreFails", "set", kOld,
     [](ApplianceTest &t) {
         t.ScriptAction(1, "rm-tmp");
         t.ScriptExit(2, 4);
     },
     nullptr, 5902, {kRenameFail, kRemoveFail, Reload("4")}, 2, Conf::kSame, Tmp::kNone, Nothing},

    // ---- the queries' own steps ----
    {"StatusListAlloc", "status", kOld, Nothing, "tlibc/list/alloc", 5901, {kListAlloc}, 0,
     Conf::kSame, Tmp::kNone, Nothing},
    {"GetHashAlloc", "get", kOld, Nothing, "tlibc/hash/alloc", 5901,
     {"%s:%d Failed to TLIBCSzHashAlloc()[0x%04X %s:%d]"}, 0, Conf::kSame, Tmp::kNone, Nothing},
    {"GetSectionUnreadable", "get", "[SETTINGS]\ngarbage\n", Nothing, nullptr, 5901,
     {"%s:%d Failed to get section(SETTINGS) from file(/etc/fw_security/wan.conf)[0x%04X %s:%d]"},
     0, Conf::kSame, Tmp::kNone, [](ApplianceTest &t) { WriteFile(t.ConfPath("wan"), kOld); }},
};
// clang-format on

class FaultTest : public ApplianceTest, public ::testing::WithParamInterface<Fault> {};

std::vector<std::string> RequestArgs(const Fault &f)
{
    if (std::string(f.method) == "status")
        return {kStatusApi, "get"};
    if (std::string(f.method) == "get")
        return {kSettingsApi, "get", R"({"adapter":"wan"})"};
    return {kSettingsApi, "set", f.params};
}

TEST_P(FaultTest, AnswerLogsFilesAndRecovery)
{
    const Fault &f = GetParam();
    if (f.point != nullptr && !HaveFiu())
        GTEST_SKIP() << "libfiu not found: no fault-injection build of libtavocore";
    if (f.old_conf != nullptr)
        WriteFile(ConfPath("wan"), f.old_conf);
    f.make(*this);
    ASSERT_FALSE(HasFatalFailure());
    const bool conf_existed = Exists(ConfPath("wan"));
    const std::string before = ReadFile(ConfPath("wan"));

    const CommandResult r = CallCli(RequestArgs(f), f.point ? f.point : "");
    EXPECT_EQ("{\"error_code\":" + std::to_string(f.code) + ",\"data\":null}\n", r.out) << r.err;
    EXPECT_EQ(1, r.status);
    ExpectLogs(f.logs);
    EXPECT_EQ(f.runs, ScriptRuns());
    if (f.runs == 2) { // the restoring run: "restart" again, without the temporary file
        EXPECT_EQ("restart\n== wan.conf\n" + before, ScriptRun(2));
    }

    switch (f.conf) {
    case Conf::kSame: EXPECT_EQ(before, ReadFile(ConfPath("wan"))); break;
    case Conf::kAbsent: EXPECT_FALSE(Exists(ConfPath("wan"))); break;
    case Conf::kEmpty:
        EXPECT_FALSE(conf_existed);
        EXPECT_EQ("", ReadFile(ConfPath("wan")));
        break;
    case Conf::kUntouched: break; // something else than a file stands there, as it was
    }
    EXPECT_EQ(f.tmp == Tmp::kDirLeft, Exists(TmpPath("wan")));
    // Nothing half-written beside them.
    for (const auto &name : ListDir(kConfDir))
        EXPECT_TRUE(name == "sysconf" || name == "filler" || name == "wan.conf" ||
                    name == "wan.conf.tmp")
            << name;

    // Once the fault is gone, the update goes through.
    f.repair(*this);
    RemoveTree(kRecordDir);
    mkdir(kRecordDir, 0755);
    const bool had_old = ReadFile(ConfPath("wan")) == kOld;
    const CommandResult next = CallCli({kSettingsApi, "set", kSetParams});
    EXPECT_EQ("{\"error_code\":0,\"data\":null}\n", next.out) << next.err;
    EXPECT_EQ(had_old ? std::string(kNew)
                      : std::string("[SETTINGS]\npptp_passthrough_enable=yes\n"
                                    "ipsec_passthrough_enable=no\nl2tp_passthrough_enable=yes\n"),
              ReadFile(ConfPath("wan")));
    EXPECT_FALSE(Exists(TmpPath("wan")));
    ExpectLogs({});
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultTest, ::testing::ValuesIn(kFaults), CaseName<Fault>);

} // namespace
