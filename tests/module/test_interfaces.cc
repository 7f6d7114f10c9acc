// The interfaces module through the host's loader and the command-line host,
// inside the appliance, against the devices the appliance and the tests make:
// the whole list as ip(8) sees it, each kind spelled out, changes seen on the
// next request, and the failure when there is no sysfs to list.
#include "appliance_test.h"
#include "ip_view.h"
#include "json_values.h"

#include <json/writer.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace appliance;

namespace {

constexpr char kInterfacesApi[] = "TAVO.Core.Network.Interfaces";
constexpr char kEnumFailed[] = "TAVO.Core.Network.Interfaces:%d enum interface failed";

using Args = std::vector<std::string>;
using testsupport::Compact;

class InterfacesTest : public ApplianceTest {
protected:
    void TearDown() override
    {
        for (const std::string &link : made_)
            RunCommand({"ip", "link", "del", link});
        ApplianceTest::TearDown();
    }

    static void Ip(const Args &args)
    {
        Args argv = {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        MustRun(argv);
    }

    // Links the test made, removed after it (a veth with its peer).
    void Made(const std::string &name) { made_.push_back(name); }

    // The answer's list; null, with the test failed, when it is no success
    // of that shape.
    Json::Value Interfaces(const Json::Value &params = Json::Value(Json::objectValue))
    {
        const TAVO::Answer answer = Call(kInterfacesApi, "get", params);
        const bool listed = answer.error_code == 0 && answer.data.isObject() &&
                            answer.data.size() == 1 && answer.data["interfaces"].isArray();
        EXPECT_TRUE(listed) << Encode(answer);
        return listed ? answer.data["interfaces"] : Json::Value();
    }

    // The entry of id in the list, null when it has none.
    static Json::Value Entry(const Json::Value &list, const std::string &id)
    {
        for (const Json::Value &entry : list) {
            if (entry["id"] == id)
                return entry;
        }
        return Json::Value();
    }

private:
    std::vector<std::string> made_;
};

// The appliance's own interfaces first, by index, and a veth pair of the
// test's with the addresses the kernel gives its ends (IPv6 link-local, which
// arrive once the pair is up): the answer matches ip's view taken before and
// after it, when those two agree.
TEST_F(InterfacesTest, WholeListAsIpSeesIt)
{
    Ip({"link", "add", "t-ll0", "type", "veth", "peer", "name", "t-ll1"});
    Made("t-ll0");
    Ip({"link", "set", "t-ll0", "up"});
    Ip({"link", "set", "t-ll1", "up"});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Json::Value before, list, after;
    for (;;) {
        before = testsupport::IpInterfaces(true);
        list = Interfaces();
        after = testsupport::IpInterfaces(true);
        const bool linked =
            Compact(Entry(after, "t-ll1")["addresses"]).find("fe80::") != std::string::npos;
        if ((linked && before == after) || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Compact(before), Compact(after)) << "ip's view never settled";
    EXPECT_EQ(Compact(after), Compact(list));
    ASSERT_GE(list.size(), 6u);
    std::vector<std::string> ids;
    for (const Json::Value &entry : list)
        ids.push_back(entry["id"].asString());
    EXPECT_EQ((std::vector<std::string>{"lo", "wan", "br-lan", "lan1", "t-ll1", "t-ll0"}), ids);

    // What the appliance was set up with.
    EXPECT_EQ(R"({"addresses":["127.0.0.1/8","::1/128"],"id":"lo","kind":"loopback",)"
              R"("mac":"00:00:00:00:00:00","mtu":65536,"status":"up"})",
              Compact(list[0]));
    EXPECT_EQ("veth", list[1]["kind"].asString());
    EXPECT_EQ("203.0.113.1/24", list[1]["addresses"][0].asString());
    EXPECT_EQ("bridge", list[2]["kind"].asString());
    EXPECT_EQ("192.0.2.1/24", list[2]["addresses"][0].asString());
    EXPECT_EQ(R"(["lan1"])", Compact(list[2]["ports"]));
    EXPECT_EQ("veth", list[3]["kind"].asString());
    EXPECT_EQ("br-lan", list[3]["bridge"].asString());
    for (const Json::Value &entry : list) {
        EXPECT_EQ("up", entry["status"].asString()) << Compact(entry);
        EXPECT_EQ(entry["id"] == "lo" ? 65536 : 1500, entry["mtu"].asInt()) << Compact(entry);
    }
    ExpectLogs({});
}

struct KindCase {
    const char *name;
    std::vector<Args> make;            // ip commands that make the links
    std::vector<std::string> links;    // what they made, in index order
    std::vector<Args> configure;       // and then set them up
    std::vector<std::string> expected; // the answer's entries for the links
};
APPLIANCE_CASE_PRINTS_NAME(KindCase)

// Addresses of the documentation ranges; no link-local address (each link's
// addrgenmode is none from its making on), so that each entry is exact.
// clang-format off
const KindCase kKinds[] = {
    // The peer is registered first, and so has the lower index.
    {"VethPair",
     {{"link", "add", "t-veth0", "address", "02:00:00:00:0a:01", "mtu", "1400", "type", "veth",
       "peer", "name", "t-veth1", "address", "02:00:00:00:0a:02"}},
     {"t-veth1", "t-veth0"},
     {{"addr", "add", "198.51.100.1/28", "dev", "t-veth0"},
      {"addr", "add", "2001:db8:a::1/64", "dev", "t-veth0", "nodad"},
      {"link", "set", "t-veth0", "up"}},
     {R"({"addresses":[],"id":"t-veth1","kind":"veth","mac":"02:00:00:00:0a:02","mtu":1500,)"
      R"("status":"down"})",
      R"({"addresses":["198.51.100.1/28","2001:db8:a::1/64"],"id":"t-veth0","kind":"veth",)"
      R"("mac":"02:00:00:00:0a:01","mtu":1400,"status":"up"})"}},
    // Up, though no program holds the device: the flag is the administrative one.
    {"Tap",
     {{"tuntap", "add", "t-tap", "mode", "tap"}},
     {"t-tap"},
     {{"link", "set", "t-tap", "address", "02:00:00:00:0a:03", "mtu", "1280"},
      {"addr", "add", "198.51.100.17/28", "dev", "t-tap"},
      {"addr", "add", "2001:db8:b::1/64", "dev", "t-tap", "nodad"},
      {"link", "set", "t-tap", "up"}},
     {R"({"addresses":["198.51.100.17/28","2001:db8:b::1/64"],"id":"t-tap","kind":"tap",)"
      R"("mac":"02:00:00:00:0a:03","mtu":1280,"status":"up"})"}},
    // No link-layer address; a point-to-point address lists the local end.
    {"Tun",
     {{"tuntap", "add", "t-tun", "mode", "tun"}},
     {"t-tun"},
     {{"addr", "add", "198.51.100.33", "peer", "198.51.100.34/32", "dev", "t-tun"},
      {"addr", "add", "2001:db8:c::1/128", "dev", "t-tun", "nodad"}},
     {R"({"addresses":["198.51.100.33/32","2001:db8:c::1/128"],"id":"t-tun","kind":"tun",)"
      R"("mtu":1500,"status":"down"})"}},
    {"Bridge",
     {{"link", "add", "t-br", "address", "02:00:00:00:0a:04", "type", "bridge"}},
     {"t-br"},
     {{"addr", "add", "198.51.100.49/28", "dev", "t-br"},
      {"addr", "add", "198.51.100.50/28", "dev", "t-br"},
      {"link", "set", "t-br", "up"}},
     {R"({"addresses":["198.51.100.49/28","198.51.100.50/28"],"id":"t-br","kind":"bridge",)"
      R"("mac":"02:00:00:00:0a:04","mtu":1500,"ports":[],"status":"up"})"}},
    // Ports in index order, whichever joined first; a veth beside them that
    // is no port has neither member.
    {"BridgeWithPorts",
     {{"link", "add", "t-pb", "address", "02:00:00:00:0a:06", "type", "bridge"},
      {"link", "add", "t-p0", "address", "02:00:00:00:0a:08", "type", "veth",
       "peer", "name", "t-p1", "address", "02:00:00:00:0a:07"}},
     {"t-pb", "t-p1", "t-p0"},
     {{"link", "set", "t-p0", "master", "t-pb"},
      {"link", "set", "t-p1", "master", "t-pb"},
      {"link", "set", "t-p0", "nomaster"},
      {"link", "set", "t-p0", "master", "t-pb"},
      {"addr", "add", "198.51.100.81/28", "dev", "t-pb"}},
     {R"({"addresses":["198.51.100.81/28"],"id":"t-pb","kind":"bridge",)"
      R"("mac":"02:00:00:00:0a:06","mtu":1500,"ports":["t-p1","t-p0"],"status":"down"})",
      R"({"addresses":[],"bridge":"t-pb","id":"t-p1","kind":"veth",)"
      R"("mac":"02:00:00:00:0a:07","mtu":1500,"status":"down"})",
      R"({"addresses":[],"bridge":"t-pb","id":"t-p0","kind":"veth",)"
      R"("mac":"02:00:00:00:0a:08","mtu":1500,"status":"down"})"}},
    {"MacvlanOnWan",
     {{"link", "add", "t-mv", "link", "wan", "address", "02:00:00:00:0a:05", "type", "macvlan"}},
     {"t-mv"},
     {{"addr", "add", "2001:db8:e::1/64", "dev", "t-mv", "nodad"}},
     {R"({"addresses":["2001:db8:e::1/64"],"id":"t-mv","kind":"macvlan",)"
      R"("mac":"02:00:00:00:0a:05","mtu":1500,"status":"down"})"}},
};
// clang-format on

class KindTest : public InterfacesTest, public ::testing::WithParamInterface<KindCase> {};

// The links come last, after the appliance's own, as made last.
TEST_P(KindTest, ListedExactly)
{
    const KindCase &c = GetParam();
    for (const Args &make : c.make)
        Ip(make);
    for (const std::string &link : c.links) {
        Made(link);
        Ip({"link", "set", link, "addrgenmode", "none"});
    }
    for (const Args &configure : c.configure)
        Ip(configure);

    const Json::Value list = Interfaces();
    ASSERT_EQ(4 + c.expected.size(), list.size()) << Compact(list);
    std::vector<std::string> made;
    for (Json::ArrayIndex i = 4; i < list.size(); ++i)
        made.push_back(Compact(list[i]));
    EXPECT_EQ(c.expected, made);
    ExpectLogs({});
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest, ::testing::ValuesIn(kKinds), CaseName<KindCase>);

struct ChangeCase {
    const char *name;
    std::vector<Args> change;
    std::string id;       // of the changed link
    std::string expected; // its entry after the change
};
APPLIANCE_CASE_PRINTS_NAME(ChangeCase)

const char kBefore[] = R"({"addresses":["198.51.100.65/26","2001:db8:f::1/64"],"id":"t-veth0",)"
                       R"("kind":"veth","mac":"02:00:00:00:0b:01","mtu":1500,"status":"up"})";

// clang-format off
const ChangeCase kChanges[] = {
    // A link that goes down loses its IPv6 addresses (keep_addr_on_down is off).
    {"SetDown", {{"link", "set", "t-veth0", "down"}}, "t-veth0",
     R"({"addresses":["198.51.100.65/26"],"id":"t-veth0","kind":"veth",)"
     R"("mac":"02:00:00:00:0b:01","mtu":1500,"status":"down"})"},
    {"Mtu", {{"link", "set", "t-veth0", "mtu", "9000"}}, "t-veth0",
     R"({"addresses":["198.51.100.65/26","2001:db8:f::1/64"],"id":"t-veth0","kind":"veth",)"
     R"("mac":"02:00:00:00:0b:01","mtu":9000,"status":"up"})"},
    {"Mac", {{"link", "set", "t-veth0", "address", "02:00:00:00:0b:09"}}, "t-veth0",
     R"({"addresses":["198.51.100.65/26","2001:db8:f::1/64"],"id":"t-veth0","kind":"veth",)"
     R"("mac":"02:00:00:00:0b:09","mtu":1500,"status":"up"})"},
    {"AddressAdded", {{"addr", "add", "198.51.100.66/26", "dev", "t-veth0"}}, "t-veth0",
     R"({"addresses":["198.51.100.65/26","198.51.100.66/26","2001:db8:f::1/64"],)"
     R"("id":"t-veth0","kind":"veth","mac":"02:00:00:00:0b:01","mtu":1500,"status":"up"})"},
    {"AllRemoved",
     {{"addr", "del", "198.51.100.65/26", "dev", "t-veth0"},
      {"addr", "del", "2001:db8:f::1/64", "dev", "t-veth0"}}, "t-veth0",
     R"({"addresses":[],"id":"t-veth0","kind":"veth","mac":"02:00:00:00:0b:01","mtu":1500,)"
     R"("status":"up"})"},
    // Joining a bridge and leaving it again: the port's member comes and goes.
    {"JoinedABridge",
     {{"link", "add", "t-chbr", "type", "bridge"}, {"link", "set", "t-veth0", "master", "t-chbr"}},
     "t-veth0",
     R"({"addresses":["198.51.100.65/26","2001:db8:f::1/64"],"bridge":"t-chbr","id":"t-veth0",)"
     R"("kind":"veth","mac":"02:00:00:00:0b:01","mtu":1500,"status":"up"})"},
    {"LeftTheBridge",
     {{"link", "add", "t-chbr", "type", "bridge"}, {"link", "set", "t-veth0", "master", "t-chbr"},
      {"link", "set", "t-veth0", "nomaster"}},
     "t-veth0", kBefore},
    {"Renamed",
     {{"link", "set", "t-veth0", "down"}, {"link", "set", "t-veth0", "name", "t-renamed"}},
     "t-renamed",
     R"({"addresses":["198.51.100.65/26"],"id":"t-renamed","kind":"veth",)"
     R"("mac":"02:00:00:00:0b:01","mtu":1500,"status":"down"})"},
};
// clang-format on

class ChangeTest : public InterfacesTest, public ::testing::WithParamInterface<ChangeCase> {};

// Every request reads the kernel afresh.
TEST_P(ChangeTest, SeenOnTheNextRequest)
{
    const ChangeCase &c = GetParam();
    Ip({"link", "add", "t-veth0", "address", "02:00:00:00:0b:01", "type", "veth", "peer", "name",
        "t-veth1"});
    Made("t-veth1");
    Made("t-chbr"); // when the case makes it
    Ip({"link", "set", "t-veth0", "addrgenmode", "none"});
    Ip({"link", "set", "t-veth1", "addrgenmode", "none"});
    Ip({"addr", "add", "198.51.100.65/26", "dev", "t-veth0"});
    Ip({"addr", "add", "2001:db8:f::1/64", "dev", "t-veth0", "nodad"});
    Ip({"link", "set", "t-veth0", "up"});
    EXPECT_EQ(kBefore, Compact(Entry(Interfaces(), "t-veth0")));

    for (const Args &change : c.change)
        Ip(change);
    const Json::Value list = Interfaces();
    EXPECT_EQ(c.expected, Compact(Entry(list, c.id)));
    if (c.id != "t-veth0") {
        EXPECT_TRUE(Entry(list, "t-veth0").isNull()) << Compact(list);
    }
    ExpectLogs({});
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTest, ::testing::ValuesIn(kChanges), CaseName<ChangeCase>);

// With no sysfs at /sys there is no listing: the module's internal failure,
// through the loader and through the command line (exit status 1).
TEST_F(InterfacesTest, NoSysfsAnswers5901)
{
    HideInterfaces();
    EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(Call(kInterfacesApi, "get")));
    ExpectLogs({kEnumFailed});

    const CommandResult r = CallCli({kInterfacesApi, "get"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("{\"error_code\":5901,\"data\":null}\n", r.out);
    ExpectLogs({kEnumFailed});
}

// `tavo-webapi call TAVO.Core.Network.Interfaces get`, line for line, with the
// appliance's own interfaces given fixed addresses: no IPv6 link-local
// address (made from a random MAC) and MACs of the test's choosing.
// Parameters are not read: any object gets the same answer.
TEST_F(InterfacesTest, CommandLineAnswer)
{
    const std::vector<std::pair<std::string, std::string>> pinned = {
        {"wan", "02:00:00:00:00:02"},
        {"br-lan", "02:00:00:00:00:03"},
        {"lan1", "02:00:00:00:00:04"}};
    for (const auto &[link, mac] : pinned) {
        Ip({"link", "set", link, "addrgenmode", "none", "address", mac});
        Ip({"-6", "addr", "flush", "dev", link, "scope", "link"});
    }
    for (const Args &params : {Args{}, Args{R"({"id":"wan","adapter":7})"}}) {
        Args args = {kInterfacesApi, "get"};
        args.insert(args.end(), params.begin(), params.end());
        const CommandResult r = CallCli(args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(
            R"({"error_code":0,"data":{"interfaces":[)"
            R"({"addresses":["127.0.0.1/8","::1/128"],"id":"lo","kind":"loopback",)"
            R"("mac":"00:00:00:00:00:00","mtu":65536,"status":"up"},)"
            R"({"addresses":["203.0.113.1/24","2001:db8:ffff::1/64"],"id":"wan","kind":"veth",)"
            R"("mac":"02:00:00:00:00:02",)"
            R"("mtu":1500,"status":"up"},)"
            R"({"addresses":["192.0.2.1/24","2001:db8:0:1::1/64"],"id":"br-lan","kind":"bridge",)"
            R"("mac":"02:00:00:00:00:03","mtu":1500,"ports":["lan1"],"status":"up"},)"
            R"({"addresses":[],"bridge":"br-lan","id":"lan1","kind":"veth",)"
            R"("mac":"02:00:00:00:00:04","mtu":1500,"status":"up"}]}})"
            "\n",
            r.out);
    }
    ExpectLogs({});
}

} // namespace
