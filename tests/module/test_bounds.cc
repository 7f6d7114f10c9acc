// Children that never end: the core library's bound on their run time ends
// the request on its failure path, with nothing left running.
#include "appliance_test.h"

#include <tavo/tlibc.h>

#include <chrono>

using namespace appliance;

namespace {

// The bound, with room for a loaded machine; the answer must come before it.
constexpr auto kAnswerWithin = std::chrono::milliseconds(TLIBC_EXEC_TIMEOUT_MS + 20000);

// What a failed check finds still running in the appliance goes with the test.
class BoundsTest : public ApplianceTest {
protected:
    void TearDown() override
    {
        KillOtherProcesses();
        ApplianceTest::TearDown();
    }
};

TEST_F(BoundsTest, HungDumpAnswers5901)
{
    // A dump that shows a rule and then never ends.
    const std::string tool = std::string(kRecordDir) + "/hung-dump";
    WriteFile(tool,
              "#!/bin/sh\necho '-A PREROUTING -i wan -j DNAT --to-destination 192.0.2.10'\n"
              "exec sleep 86400\n",
              0755);
    SetDumpCommand(tool);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(Status()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerWithin);
    ExpectLogs({"%s:%d Failed to execute cmd [/sbin/iptables-save -t nat]"});
    EXPECT_EQ(std::vector<std::string>(), AwaitNoOtherProcess()) << "left running after the answer";
}

TEST_F(BoundsTest, HungScriptTakesTheApplyFailurePath)
{
    WriteFile(ConfPath("wan"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    // The script starts a helper in its group and never ends.
    WriteFile(kScript, "#!/bin/sh\nsleep 86401 &\nexec sleep 86402\n", 0755);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(Set("wan", false, false, true)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswerWithin);
    ExpectLogs(
        {"%s:%d Failed to reload DOS ret[-1]", "%s:%d failed to apply tmp conf[0x%04X %s:%d]"});
    EXPECT_EQ("[SETTINGS]\npptp_passthrough_enable=yes\n", ReadFile(ConfPath("wan")));
    EXPECT_FALSE(Exists(TmpPath("wan")));
    EXPECT_EQ(std::vector<std::string>(), AwaitNoOtherProcess()) << "left running after the answer";
}

} // namespace
