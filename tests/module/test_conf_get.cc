// The settings query: exactly "yes" is on; a missing file, section or key
// is off; the answer always has the three members as booleans.
#include "appliance_test.h"

#include <sys/stat.h>

using namespace appliance;

namespace {

constexpr char kSectionFail[] =
    "%s:%d Failed to get section(SETTINGS) from file(/etc/fw_security/wan.conf)[0x%04X %s:%d]";

struct FileCase {
    const char *name;
    const char *content; // nullptr: no settings file
    bool pptp, ipsec, l2tp;
};
APPLIANCE_CASE_PRINTS_NAME(FileCase)

// clang-format off
const FileCase kCases[] = {
    {"NoFile", nullptr, false, false, false},
    {"EmptyFile", "", false, false, false},
    {"NoSettingsSection", "[OTHER]\npptp_passthrough_enable=yes\n", false, false, false},
    {"AllOn",
     "[SETTINGS]\npptp_passthrough_enable=yes\nipsec_passthrough_enable=yes\n"
     "l2tp_passthrough_enable=yes\n",
     true, true, true},
    {"OnlyL2tp", "[SETTINGS]\nl2tp_passthrough_enable=yes\n", false, false, true},
    {"OtherValuesAreOff",
     "[SETTINGS]\npptp_passthrough_enable=YES\nipsec_passthrough_enable=true\n"
     "l2tp_passthrough_enable=1\n",
     false, false, false},
    {"EmptyAndMixedCase",
     "[SETTINGS]\npptp_passthrough_enable=\nipsec_passthrough_enable=Yes\n"
     "l2tp_passthrough_enable=on\n",
     false, false, false},
    {"ExplicitNo",
     "[SETTINGS]\npptp_passthrough_enable=no\nipsec_passthrough_enable=yes\n"
     "l2tp_passthrough_enable=no\n",
     false, true, false},
    {"FurtherKeysAndSections",
     "# written by hand\n[GENERAL]\nl2tp_passthrough_enable=yes\n\n[SETTINGS]\n"
     "dos_protect=yes\npptp_passthrough_enable=yes\n; note\n[MORE]\nipsec_passthrough_enable=yes\n",
     true, false, false},
    {"BlanksAroundValues", "[SETTINGS]\n  ipsec_passthrough_enable = yes  \r\n", false, true, false},
};
// clang-format on

class ConfGetTest : public ApplianceTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ConfGetTest, Answer)
{
    const FileCase &c = GetParam();
    if (c.content != nullptr)
        WriteFile(ConfPath("wan"), c.content);
    Json::Value expected(Json::objectValue);
    expected["pptp_passthrough_enable"] = c.pptp;
    expected["ipsec_passthrough_enable"] = c.ipsec;
    expected["l2tp_passthrough_enable"] = c.l2tp;

    const TAVO::Answer answer = Get("wan");
    EXPECT_EQ(0, answer.error_code) << Encode(answer);
    EXPECT_EQ(expected, answer.data) << Encode(answer);
    for (const char *key :
         {"pptp_passthrough_enable", "ipsec_passthrough_enable", "l2tp_passthrough_enable"})
        EXPECT_TRUE(answer.data[key].isBool()) << key;
    EXPECT_EQ(3u, answer.data.size());
    ExpectLogs({});
    // A query writes nothing.
    const std::vector<std::string> files = c.content
                                               ? std::vector<std::string>{"sysconf", "wan.conf"}
                                               : std::vector<std::string>{"sysconf"};
    EXPECT_EQ(files, ListDir(kConfDir));
    if (c.content != nullptr) {
        EXPECT_EQ(c.content, ReadFile(ConfPath("wan")));
    }
    EXPECT_EQ(0, ScriptRuns());
}

INSTANTIATE_TEST_SUITE_P(File, ConfGetTest, ::testing::ValuesIn(kCases), CaseName<FileCase>);

TEST_F(ApplianceTest, UnreadableSettingsFile)
{
    // A line that is neither a section, a key, a comment nor blank.
    WriteFile(ConfPath("wan"), "[SETTINGS]\npptp_passthrough_enable=yes\ngarbage line\n");
    EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(Get("wan")));
    ExpectLogs({kSectionFail});

    // A directory where the file should be.
    unlink(ConfPath("wan").c_str());
    ASSERT_EQ(0, mkdir(ConfPath("wan").c_str(), 0755));
    EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(Get("wan")));
    ExpectLogs({kSectionFail});
}

// An interface the device does not list is refused even when a settings
// file of that name exists.
TEST_F(ApplianceTest, FileOfUnlistedInterfaceNotRead)
{
    WriteFile(ConfPath("eth7"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    EXPECT_EQ(4311, Get("eth7").error_code);
    ExpectLogs({"%s:%d No such interface [eth7][0x%04X %s:%d]"});
}

// Each interface has its own file.
TEST_F(ApplianceTest, InterfacesAreSeparate)
{
    WriteFile(ConfPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    EXPECT_EQ(Switches(true, false, false), Get("br-lan").data);
    EXPECT_EQ(Switches(false, false, false), Get("wan").data);
    ExpectLogs({});
}

} // namespace
