// Interface enumeration in a network namespace of the test's own, against
// real devices (compared with what ip(8) reports) and against a made-up
// /sys/class/net for the cases the kernel does not produce on demand.
#include "support.h"

#include <tavo/network.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using webapi_test::Compact;
using webapi_test::Spawn;

// A network namespace with a fresh sysfs, and a mount namespace so that
// nothing mounted here is seen outside. Empty when it could be set up.
std::string EnterNamespaces()
{
    static const std::string why = []() -> std::string {
        if (geteuid() != 0)
            return "needs root for network namespaces";
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return std::string("unshare: ") + strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private mounts: ") + strerror(errno);
        return "";
    }();
    return why;
}

// Before main: unshare needs a process without threads.
const bool kEntered = (EnterNamespaces(), true);

class Network : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = EnterNamespaces();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        if (mounted_)
            umount2("/sys", MNT_DETACH);
    }

    void Mount(const char *type)
    {
        ASSERT_EQ(0, mount(type, "/sys", type, 0, nullptr)) << type << ": " << strerror(errno);
        mounted_ = true;
    }

    static void Ip(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        const webapi_test::Result r = Spawn(argv);
        ASSERT_EQ(0, r.status) << ::testing::PrintToString(argv) << ": " << r.err;
    }

    static void Write(const fs::path &path, const std::string &content)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }

private:
    bool mounted_ = false;
};

// What ip(8) says, in the library's terms.
Json::Value FromIp()
{
    const webapi_test::Result r = Spawn({"ip", "-j", "link", "show"});
    EXPECT_EQ(0, r.status) << r.err;
    Json::Value expected(Json::arrayValue);
    int last_index = 0;
    for (const Json::Value &link : webapi_test::ParseJson(r.out)) {
        EXPECT_LT(last_index, link["ifindex"].asInt()) << "ip lists by ifindex";
        last_index = link["ifindex"].asInt();
        Json::Value entry(Json::objectValue);
        entry["id"] = link["ifname"];
        bool up = false;
        for (const Json::Value &flag : link["flags"])
            up = up || flag.asString() == "UP";
        entry["status"] = up ? "up" : "down";
        if (link.isMember("address"))
            entry["mac"] = link["address"];
        entry["mtu"] = link["mtu"];
        expected.append(entry);
    }
    return expected;
}

TEST_F(Network, RealDevicesAsIpSeesThem)
{
    Mount("sysfs");
    Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "lan0"});
    Ip({"tuntap", "add", "tap0", "mode", "tap"});
    Ip({"tuntap", "add", "tun0", "mode", "tun"}); // no link-layer address
    Ip({"link", "add", "br-lan", "type", "bridge"});
    Ip({"link", "set", "tap0", "mtu", "1400", "address", "02:00:00:00:00:aa"});
    Ip({"link", "set", "wan0", "up"});
    Ip({"link", "set", "br-lan", "up"});
    Ip({"link", "set", "lo", "up"});

    Json::Value list;
    ASSERT_TRUE(tavo::network::EnumInterfacesStatus(list));
    const Json::Value expected = FromIp();
    ASSERT_EQ(6u, expected.size()) << expected;
    EXPECT_EQ(Compact(expected), Compact(list));

    // The same, spelled out for the devices this test made.
    // clang-format off
    const std::map<std::string, std::string> spelled = {
        {"tap0", R"({"id":"tap0","mac":"02:00:00:00:00:aa","mtu":1400,"status":"down"})"},
        {"tun0", R"({"id":"tun0","mtu":1500,"status":"down"})"},
    };
    // clang-format on
    std::map<std::string, std::string> status;
    for (const Json::Value &entry : list) {
        const std::string id = entry["id"].asString();
        status[id] = entry["status"].asString();
        EXPECT_TRUE(entry["mtu"].isInt()) << entry;
        const auto it = spelled.find(id);
        if (it != spelled.end()) {
            EXPECT_EQ(it->second, Compact(entry));
        }
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"br-lan", "up"},
                                                  {"lan0", "down"},
                                                  {"lo", "up"},
                                                  {"tap0", "down"},
                                                  {"tun0", "down"},
                                                  {"wan0", "up"}}),
              status);
}

// A listing whose attributes are partly gone, as for interfaces removed
// while they were read, and a plain file beside the interfaces.
TEST_F(Network, PartlyReadableInterfaces)
{
    Mount("tmpfs");
    const fs::path net = "/sys/class/net";
    Write(net / "eth1" / "ifindex", "3\n");
    Write(net / "eth1" / "flags", "0x1003\n");
    Write(net / "eth1" / "address", "02:00:00:00:00:01\n");
    Write(net / "eth1" / "mtu", "1500\n");
    Write(net / "eth0" / "ifindex", "12\n");
    Write(net / "eth0" / "flags", "0x1002\n");
    Write(net / "eth0" / "mtu", "9000");        // no line end
    Write(net / "gone" / "ifindex", "7\n");     // went after its index was read
    fs::create_directories(net / "early-gone"); // went before anything was read
    Write(net / "broken" / "ifindex", "2\n");
    Write(net / "broken" / "flags", "up\n");
    Write(net / "broken" / "mtu", "\n");
    Write(net / "bonding_masters", "\n");

    Json::Value list;
    ASSERT_TRUE(tavo::network::EnumInterfacesStatus(list));
    EXPECT_EQ(R"([{"id":"broken"},)"
              R"({"id":"eth1","mac":"02:00:00:00:00:01","mtu":1500,"status":"up"},)"
              R"({"id":"gone"},)"
              R"({"id":"eth0","mtu":9000,"status":"down"},)"
              R"({"id":"early-gone"}])",
              Compact(list));
}

// Leaves this process room for one more descriptor only, for the life of the
// object: the lowest free number is the one left, so the next open after
// that fails with a real EMFILE.
class OneDescriptorLeft {
public:
    OneDescriptorLeft()
    {
        const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowest_free);
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
        set_ = lowest_free >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~OneDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
    OneDescriptorLeft(const OneDescriptorLeft &) = delete;
    OneDescriptorLeft &operator=(const OneDescriptorLeft &) = delete;
    bool Set() const { return set_; }

private:
    rlimit saved_ = {};
    bool set_ = false;
};

// What is no interface is passed over: a plain file, and a link to nothing
// (as one of an interface removed since the listing). An interface whose
// folder cannot be opened fails the whole listing instead: the listing opens
// with the last descriptor there is, so the interface's open fails.
TEST_F(Network, InterfaceThatCannotBeOpenedFailsTheListing)
{
    Mount("tmpfs");
    const fs::path net = "/sys/class/net";
    Write(net / "eth0" / "ifindex", "2\n");
    Write(net / "bonding_masters", "\n");
    fs::create_directory_symlink("../../devices/virtual/net/gone", net / "gone");

    Json::Value list;
    ASSERT_TRUE(tavo::network::EnumInterfacesStatus(list));
    EXPECT_EQ(R"([{"id":"eth0"}])", Compact(list));

    bool listed = true;
    {
        const OneDescriptorLeft limit;
        ASSERT_TRUE(limit.Set()) << strerror(errno);
        listed = tavo::network::EnumInterfacesStatus(list);
    }
    EXPECT_FALSE(listed);
    EXPECT_EQ("[]", Compact(list));
}

TEST_F(Network, NoInterfaceListing)
{
    Mount("tmpfs");
    Json::Value list = "left over";
    EXPECT_FALSE(tavo::network::EnumInterfacesStatus(list));
    EXPECT_EQ("[]", Compact(list));

    Write("/sys/class/net", "a file, not a folder\n");
    list = 5;
    EXPECT_FALSE(tavo::network::EnumInterfacesStatus(list));
    EXPECT_EQ("[]", Compact(list));
}

} // namespace
