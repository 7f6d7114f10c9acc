// The interface check of both settings methods: only a name the device
// lists, compared whole and exactly, reaches a settings path.
#include "appliance_test.h"

using namespace appliance;

namespace {

constexpr char kParamError[] = "%s:%d Required parameter error![0x%04X %s:%d]";

struct AdapterCase {
    const char *name;
    Json::Value adapter; // null: the parameter is not sent at all
    int code;
    std::string log;
};
APPLIANCE_CASE_PRINTS_NAME(AdapterCase)

std::string NoSuch(const std::string &shown)
{
    return "%s:%d No such interface [" + shown + "][0x%04X %s:%d]";
}

// clang-format off
const AdapterCase kCases[] = {
    {"Missing", Json::Value(), 114, kParamError},
    {"Number", Json::Value(7), 114, kParamError},
    {"Boolean", Json::Value(true), 114, kParamError},
    {"Empty", Json::Value(""), 114, kParamError},
    {"Array", Json::Value(Json::arrayValue), 114, kParamError},
    {"Unknown", Json::Value("eth9"), 4311, NoSuch("eth9")},
    {"OtherCase", Json::Value("WAN"), 4311, NoSuch("WAN")},
    {"TrailingBlank", Json::Value("wan "), 4311, NoSuch("wan ")},
    {"LeadingBlank", Json::Value(" wan"), 4311, NoSuch(" wan")},
    {"Prefix", Json::Value("br-la"), 4311, NoSuch("br-la")},
    {"Extension", Json::Value("wan0"), 4311, NoSuch("wan0")},
    {"WithNul", Json::Value(std::string("wan\0x", 5)), 4311, NoSuch("wan")},
    // The message shows the first 15 characters; the comparison used all 20.
    {"LongName", Json::Value("abcdefghijklmnopqrst"), 4311, NoSuch("abcdefghijklmno")},
    // Out of the settings folder into the device's own /run.
    {"PathLike", Json::Value("../../run/x"), 4311, NoSuch("../../run/x")},
    {"PathToItself", Json::Value("wan/../wan"), 4311, NoSuch("wan/../wan")},
    {"FormatLike", Json::Value("%n%s%x"), 4311, NoSuch("%n%s%x")},
    {"Huge", Json::Value(std::string(65536, 'w')), 4311, NoSuch(std::string(15, 'w'))},
    {"NewlineAndTab", Json::Value("wan\n\tx"), 4311, NoSuch("wan\n\tx")},
};
// clang-format on

class AdapterTest : public ApplianceTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(AdapterTest, RefusedByGetAndSet)
{
    const AdapterCase &c = GetParam();
    for (const char *method : {"get", "set"}) {
        SCOPED_TRACE(method);
        Json::Value params = Switches(true, true, true);
        if (!c.adapter.isNull())
            params["adapter"] = c.adapter;
        const TAVO::Answer answer = Call(kSettingsApi, method, params);
        EXPECT_EQ("{\"error_code\":" + std::to_string(c.code) + ",\"data\":null}", Encode(answer));
        ExpectLogs({c.log});
    }
    EXPECT_EQ((std::vector<std::string>{"sysconf"}), ListDir(kConfDir));
    EXPECT_EQ(0, ScriptRuns());
    // Nothing where the name would have led a path either.
    if (c.adapter.isString()) {
        const std::string name = c.adapter.asString().substr(0, 15);
        EXPECT_FALSE(Exists(std::string(kConfDir) + "/" + name + ".conf"));
        EXPECT_FALSE(Exists(std::string(kConfDir) + "/" + name + ".conf.tmp"));
    }
    EXPECT_FALSE(Exists("/run/x.conf"));
    EXPECT_FALSE(Exists("/run/x.conf.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Adapter, AdapterTest, ::testing::ValuesIn(kCases), CaseName<AdapterCase>);

// Every interface the device lists is accepted, bridges and their ports too.
TEST_F(ApplianceTest, ListedInterfacesAccepted)
{
    for (const char *name : {"lo", "wan", "br-lan", "lan1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, Get(name).error_code);
    }
    ExpectLogs({});
}

// The list is taken afresh on every request.
TEST_F(ApplianceTest, InterfaceAddedLaterIsSeen)
{
    EXPECT_EQ(4311, Get("lan2").error_code);
    ExpectLogs({NoSuch("lan2")});
    MustRun({"ip", "tuntap", "add", "dev", "lan2", "mode", "tap"});
    EXPECT_EQ(0, Get("lan2").error_code);
    MustRun({"ip", "link", "del", "lan2"});
    EXPECT_EQ(4311, Get("lan2").error_code);
    ExpectLogs({NoSuch("lan2")});
}

TEST_F(ApplianceTest, EnumerationFailure)
{
    HideInterfaces();
    for (const char *method : {"get", "set"}) {
        SCOPED_TRACE(method);
        Json::Value params = Switches(true, true, true);
        params["adapter"] = "wan";
        EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(Call(kSettingsApi, method, params)));
        ExpectLogs({"%s:%d enum interface failed"});
    }
    EXPECT_EQ(0, ScriptRuns());
}

// An empty adapter is refused before the interfaces are enumerated.
TEST_F(ApplianceTest, EmptyAdapterRefusedBeforeEnumeration)
{
    HideInterfaces();
    EXPECT_EQ(114, Call(kSettingsApi, "get").error_code);
    ExpectLogs({kParamError});
}

} // namespace
