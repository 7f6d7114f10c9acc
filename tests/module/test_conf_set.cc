// The settings update: a small transaction on one interface's settings
// file. The script applies the new settings while they stand in the
// temporary file; only then is the settings file replaced, whole.
#include "appliance_test.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace appliance;

namespace {

constexpr char kDumpFail[] = "%s:%d failed to dump conf into tmp file[0x%04X %s:%d]";
constexpr char kRemoveFail[] = "%s:%d failed to remove file[0x%04X %s:%d]";
constexpr char kApplyFail[] = "%s:%d failed to apply tmp conf[0x%04X %s:%d]";
constexpr char kRenameFail[] = "%s:%d failed to mv tmp conf back[0x%04X %s:%d]";
constexpr char kParamError[] = "%s:%d Required parameter error![0x%04X %s:%d]";

std::string Reload(int ret) { return "%s:%d Failed to reload DOS ret[" + std::to_string(ret) + "]"; }

std::string Section(bool pptp, bool ipsec, bool l2tp, const std::string &before = "")
{
    auto yn = [](bool on) { return on ? "yes" : "no"; };
    return "[SETTINGS]\n" + before + "pptp_passthrough_enable=" + yn(pptp) +
           "\nipsec_passthrough_enable=" + yn(ipsec) + "\nl2tp_passthrough_enable=" + yn(l2tp) +
           "\n";
}

constexpr char kOld[] =
    "[SETTINGS]\npptp_passthrough_enable=no\nipsec_passthrough_enable=yes\n"
    "l2tp_passthrough_enable=no\n";

TEST_F(ApplianceTest, FirstUpdateCreatesTheFile)
{
    EXPECT_EQ(R"({"error_code":0,"data":null})", Encode(Set("wan", true, false, true)));
    ExpectLogs({});
    EXPECT_EQ(Section(true, false, true), ReadFile(ConfPath("wan")));
    EXPECT_EQ((std::vector<std::string>{"sysconf", "wan.conf"}), ListDir(kConfDir));
    // One run, with "restart", while the new settings stood in the temporary
    // file and the settings file had just been created empty.
    ASSERT_EQ(1, ScriptRuns());
    EXPECT_EQ("restart\n== wan.conf\n== wan.conf.tmp\n" + Section(true, false, true), ScriptRun(1));
    EXPECT_EQ(R"({"error_code":0,"data":{"ipsec_passthrough_enable":false,)"
              R"("l2tp_passthrough_enable":true,"pptp_passthrough_enable":true}})",
              Encode(Get("wan")));
    ExpectLogs({});
}

TEST_F(ApplianceTest, EveryCombinationRoundTrips)
{
    for (int bits = 0; bits < 8; ++bits) {
        const bool pptp = bits & 1, ipsec = bits & 2, l2tp = bits & 4;
        SCOPED_TRACE(bits);
        EXPECT_EQ(0, Set("br-lan", pptp, ipsec, l2tp).error_code);
        EXPECT_EQ(Switches(pptp, ipsec, l2tp), Get("br-lan").data);
        EXPECT_EQ(Section(pptp, ipsec, l2tp), ReadFile(ConfPath("br-lan")));
    }
    EXPECT_EQ(8, ScriptRuns());
    ExpectLogs({});
}

// Further keys of the section survive in their places; the switch keys are
// replaced; other sections do not survive.
TEST_F(ApplianceTest, UpdateKeepsOtherKeysOfTheSection)
{
    WriteFile(ConfPath("wan"), "[GENERAL]\nname=uplink\n[SETTINGS]\ndos_protect=yes\n"
                               "l2tp_passthrough_enable=yes\nsyn_limit=20\n");
    EXPECT_EQ(0, Set("wan", true, true, false).error_code);
    EXPECT_EQ("[SETTINGS]\ndos_protect=yes\nl2tp_passthrough_enable=no\nsyn_limit=20\n"
              "pptp_passthrough_enable=yes\nipsec_passthrough_enable=yes\n",
              ReadFile(ConfPath("wan")));
    ExpectLogs({});
}

// A query during the update still sees the old file: the script runs before
// the rename, and sees the old settings file beside the new temporary one.
TEST_F(ApplianceTest, ScriptRunsBeforeTheFileIsReplaced)
{
    WriteFile(ConfPath("wan"), kOld);
    EXPECT_EQ(0, Set("wan", true, false, true).error_code);
    EXPECT_EQ(std::string("restart\n== wan.conf\n") + kOld + "== wan.conf.tmp\n" +
                  Section(true, false, true),
              ScriptRun(1));
    EXPECT_EQ(Section(true, false, true), ReadFile(ConfPath("wan")));
}

TEST_F(ApplianceTest, LeftoverTemporaryFileIsReplaced)
{
    WriteFile(TmpPath("wan"), "[SETTINGS]\nstale=1\n");
    EXPECT_EQ(0, Set("wan", false, true, false).error_code);
    EXPECT_EQ("restart\n== wan.conf\n== wan.conf.tmp\n" + Section(false, true, false), ScriptRun(1));
    EXPECT_EQ((std::vector<std::string>{"sysconf", "wan.conf"}), ListDir(kConfDir));
    ExpectLogs({});
}

// The longest name the kernel allows: the paths use all of it.
TEST_F(ApplianceTest, FifteenCharacterInterface)
{
    const std::string name = "abcdefghijklmno";
    MustRun({"ip", "tuntap", "add", "dev", name, "mode", "tap"});
    EXPECT_EQ(0, Set(name, true, true, true).error_code);
    EXPECT_EQ(Section(true, true, true), ReadFile(ConfPath(name)));
    EXPECT_EQ(Switches(true, true, true), Get(name).data);
    MustRun({"ip", "link", "del", name});
    ExpectLogs({});
}

// ---- the switch check ----

struct SwitchCase {
    const char *name;
    const char *switches; // the switch parameters sent, as JSON
};

const SwitchCase kSwitchCases[] = {
    {"L2tpMissing", R"({"pptp_passthrough_enable":true,"ipsec_passthrough_enable":false})"},
    {"PptpMissingIpsecString",
     R"({"ipsec_passthrough_enable":"yes","l2tp_passthrough_enable":true})"},
    {"StringYes", R"({"pptp_passthrough_enable":"yes","ipsec_passthrough_enable":true,)"
                  R"("l2tp_passthrough_enable":true})"},
    {"NumberOne", R"({"pptp_passthrough_enable":true,"ipsec_passthrough_enable":1,)"
                  R"("l2tp_passthrough_enable":true})"},
    {"Null", R"({"pptp_passthrough_enable":true,"ipsec_passthrough_enable":true,)"
             R"("l2tp_passthrough_enable":null})"},
    {"Object", R"({"pptp_passthrough_enable":{},"ipsec_passthrough_enable":true,)"
               R"("l2tp_passthrough_enable":true})"},
    {"NoneAtAll", "{}"},
};

class SwitchTest : public ApplianceTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, RefusedWith114)
{
    Json::Value params;
    TAVO::Answer parse_error;
    ASSERT_TRUE(TAVO::ParseParams(GetParam().switches, params, parse_error));
    params["adapter"] = "wan";

    EXPECT_EQ(R"({"error_code":114,"data":null})", Encode(Call(kSettingsApi, "set", params)));
    ExpectLogs({kParamError}); // one line, for the first bad switch only
    EXPECT_EQ((std::vector<std::string>{"sysconf"}), ListDir(kConfDir));
    EXPECT_EQ(0, ScriptRuns());
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         CaseName<SwitchCase>);

// ---- failures after the checks ----

struct FailCase {
    const char *name;
    const char *old_conf; // settings file before the update; nullptr: none
    std::function<void(ApplianceTest &)> fault;
    int code;
    std::vector<std::string> logs;
    int runs;
    // What stands at the temporary path afterwards: "" nothing, "dir".
    const char *tmp_after;
    std::function<void(ApplianceTest &)> repair;
};

void NoRepair(ApplianceTest &) {}

const FailCase kFailCases[] = {
    {"TmpPathIsNonEmptyDirectory", kOld,
     [](ApplianceTest &t) {
         ASSERT_EQ(0, mkdir(t.TmpPath("wan").c_str(), 0755));
         ASSERT_EQ(0, mkdir((t.TmpPath("wan") + "/keep").c_str(), 0755));
     },
     5901, {kDumpFail, kRemoveFail}, 0, "dir",
     [](ApplianceTest &t) { RemoveTree(t.TmpPath("wan")); }},
    // Nothing existed at the temporary path yet; its removal still reports.
    {"SettingsPathIsDirectory", nullptr,
     [](ApplianceTest &t) { ASSERT_EQ(0, mkdir(t.ConfPath("wan").c_str(), 0755)); }, 5901,
     {kDumpFail, kRemoveFail}, 0, "", [](ApplianceTest &t) { RemoveTree(t.ConfPath("wan")); }},
    {"SettingsFileUnreadable", "[SETTINGS]\npptp_passthrough_enable=yes\nnot a setting\n",
     NoRepair, 5901, {kDumpFail}, 0, "",
     [](ApplianceTest &t) { WriteFile(t.ConfPath("wan"), kOld); }},
    {"FirstRunFails", kOld, [](ApplianceTest &t) { t.ScriptExit(1, 3); }, 5901,
     {Reload(3), kApplyFail}, 1, "", NoRepair},
    {"FirstRunFailsWithoutSettingsFile", nullptr, [](ApplianceTest &t) { t.ScriptExit(1, 1); },
     5901, {Reload(1), kApplyFail}, 1, "", NoRepair},
    {"ScriptNotExecutable", kOld, [](ApplianceTest &) { chmod(kScript, 0644); }, 5901,
     {"%s:%d Failed to reload DOS ret[%d]", kApplyFail}, 0, "",
     [](ApplianceTest &) { chmod(kScript, 0755); }},
    // The rename fails because the script put a directory in the file's place;
    // the temporary path is then free again, and the restoring run works.
    {"RenameFailsRestoreWorks", kOld, [](ApplianceTest &t) { t.ScriptAction(1, "empty-dir-at-tmp"); },
     5901, {kRenameFail}, 2, "", NoRepair},
    {"RenameFailsTmpGone", kOld, [](ApplianceTest &t) { t.ScriptAction(1, "rm-tmp"); }, 5901,
     {kRenameFail, kRemoveFail}, 2, "", NoRepair},
    {"RenameFailsRemoveFails", kOld, [](ApplianceTest &t) { t.ScriptAction(1, "dir-at-tmp"); },
     5901, {kRenameFail, kRemoveFail}, 2, "dir",
     [](ApplianceTest &t) { RemoveTree(t.TmpPath("wan")); }},
    {"RenameFailsRestoreFails", kOld,
     [](ApplianceTest &t) {
         t.ScriptAction(1, "rm-tmp");
         t.ScriptExit(2, 4);
     },
     5902, {kRenameFail, kRemoveFail, Reload(4)}, 2, "", NoRepair},
};

class FailTest : public ApplianceTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailTest, SettingsFileIntactAndNextUpdateWorks)
{
    const FailCase &c = GetParam();
    if (c.old_conf != nullptr)
        WriteFile(ConfPath("wan"), c.old_conf);
    c.fault(*this);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ("{\"error_code\":" + std::to_string(c.code) + ",\"data\":null}",
              Encode(Set("wan", true, false, true)));
    ExpectLogs(c.logs);
    EXPECT_EQ(c.runs, ScriptRuns());
    if (c.runs == 2) { // the restoring run, with "restart" again
        EXPECT_EQ(0u, ScriptRun(2).find("restart\n")) << ScriptRun(2);
    }

    struct stat st;
    const bool conf_is_file = stat(ConfPath("wan").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (c.old_conf != nullptr) {
        EXPECT_EQ(c.old_conf, ReadFile(ConfPath("wan")));
    } else if (conf_is_file) {
        EXPECT_EQ("", ReadFile(ConfPath("wan"))); // created empty, never written
    }
    const std::string tmp_after = !Exists(TmpPath("wan")) ? "" : "dir";
    EXPECT_EQ(c.tmp_after, tmp_after);
    // Nothing else was left behind: no half-written file beside them.
    for (const auto &name : ListDir(kConfDir))
        EXPECT_TRUE(name == "sysconf" || name == "wan.conf" || name == "wan.conf.tmp") << name;

    c.repair(*this);
    RemoveTree(std::string(kRecordDir));
    mkdir(kRecordDir, 0755);
    EXPECT_EQ(R"({"error_code":0,"data":null})", Encode(Set("wan", false, true, true)));
    EXPECT_EQ(Section(false, true, true), ReadFile(ConfPath("wan")));
    EXPECT_FALSE(Exists(TmpPath("wan")));
    ExpectLogs({});
}

INSTANTIATE_TEST_SUITE_P(Faults, FailTest, ::testing::ValuesIn(kFailCases),
                         CaseName<FailCase>);

// A full file system: the section cannot be written; the old file stays,
// and once there is room again the update goes through.
TEST_F(ApplianceTest, FullFileSystem)
{
    SmallConfFs(64 * 1024);
    ASSERT_FALSE(HasFatalFailure());
    WriteFile(ConfPath("wan"), kOld);
    const std::string filler = std::string(kConfDir) + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);

    EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(Set("wan", true, true, true)));
    ExpectLogs({kDumpFail});
    EXPECT_EQ(kOld, ReadFile(ConfPath("wan")));
    EXPECT_EQ((std::vector<std::string>{"filler", "sysconf", "wan.conf"}), ListDir(kConfDir));
    EXPECT_EQ(0, ScriptRuns());

    unlink(filler.c_str());
    EXPECT_EQ(0, Set("wan", true, true, true).error_code);
    EXPECT_EQ(Section(true, true, true), ReadFile(ConfPath("wan")));
    ExpectLogs({});
}

} // namespace
