// Interface enumeration in a network namespace of the test's own, against
// real devices (compared with what ip(8) reports) and against a made-up
// /sys/class/net for the cases the kernel does not produce on demand.
#include "ip_view.h"
#include "support.h"

#include <tavo/network.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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
        for (const std::string &link : made_)
            Spawn({"ip", "link", "del", link});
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

    // Links made by the test are removed after it (a veth with its peer),
    // so that the next test meets none of their indexes.
    void Made(const std::string &name) { made_.push_back(name); }
    // A link made by ip with args; with no IPv6 address of its own making, so
    // that none arrives while the test compares.
    void Make(const std::string &name, const std::vector<std::string> &args)
    {
        Ip(args);
        Made(name);
        Ip({"link", "set", name, "addrgenmode", "none"});
    }

private:
    bool mounted_ = false;
    std::vector<std::string> made_;
};

struct Enumeration {
    const char *name;
    bool (*function)(Json::Value &);
};
const Enumeration kEnumerations[] = {
    {"EnumInterfacesStatus", tavo::network::EnumInterfacesStatus},
    {"EnumInterfacesDetail", tavo::network::EnumInterfacesDetail},
};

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
    for (const char *made : {"wan0", "tap0", "tun0", "br-lan"})
        Made(made);

    Json::Value list;
    ASSERT_TRUE(tavo::network::EnumInterfacesStatus(list));
    const Json::Value expected = testsupport::IpInterfaces(false);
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

// Each kind of device this kernel makes on demand, with addresses of both
// families, against ip's view and spelled out. A veth's peer is registered
// first and so has the lower index; the kernel keeps IPv4 addresses in the
// order they were added.
TEST_F(Network, DetailsAsIpSeesThem)
{
    Mount("sysfs");
    Ip({"link", "set", "lo", "up"});
    Make("d-veth0", {"link", "add", "d-veth0", "address", "02:00:00:00:0d:01", "mtu", "1400",
                     "type", "veth", "peer", "name", "d-veth1", "address", "02:00:00:00:0d:02"});
    Ip({"link", "set", "d-veth1", "addrgenmode", "none"});
    Make("d-tap", {"tuntap", "add", "d-tap", "mode", "tap"});
    Make("d-tun", {"tuntap", "add", "d-tun", "mode", "tun"});
    Make("d-br", {"link", "add", "d-br", "address", "02:00:00:00:0d:04", "type", "bridge"});
    Make("d-mv", {"link", "add", "d-mv", "link", "d-veth0", "address", "02:00:00:00:0d:05", "type",
                  "macvlan"});
    Ip({"link", "set", "d-tap", "address", "02:00:00:00:0d:03"});
    Ip({"addr", "add", "198.51.100.1/24", "dev", "d-veth0"});
    Ip({"addr", "add", "198.51.100.3/24", "dev", "d-veth0"});
    Ip({"addr", "add", "2001:db8:d::1/64", "dev", "d-veth0", "nodad"});
    Ip({"addr", "add", "198.51.100.2/24", "dev", "d-veth1"});
    Ip({"addr", "add", "2001:db8:d:1::1/64", "dev", "d-tap", "nodad"});
    Ip({"addr", "add", "198.51.100.9", "peer", "198.51.100.10/32", "dev", "d-tun"});
    Ip({"link", "set", "d-tap", "master", "d-br"}); // no carrier: the bridge has none either
    for (const char *up : {"d-veth0", "d-tap", "d-br"})
        Ip({"link", "set", up, "up"});

    Json::Value list;
    ASSERT_TRUE(tavo::network::EnumInterfacesDetail(list));
    EXPECT_EQ(Compact(testsupport::IpInterfaces(true)), Compact(list));

    // The same, spelled out for the devices this test made; the members
    // they share with the status listing are those it gives.
    // clang-format off
    const std::map<std::string, std::string> spelled = {
        {"lo", R"({"addresses":["127.0.0.1/8","::1/128"],"id":"lo","kind":"loopback",)"
               R"("mac":"00:00:00:00:00:00","mtu":65536,"status":"up"})"},
        {"d-veth1", R"({"addresses":["198.51.100.2/24"],"id":"d-veth1","kind":"veth",)"
                    R"("mac":"02:00:00:00:0d:02","mtu":1500,"status":"down"})"},
        {"d-veth0", R"({"addresses":["198.51.100.1/24","198.51.100.3/24","2001:db8:d::1/64"],)"
                    R"("id":"d-veth0","kind":"veth","mac":"02:00:00:00:0d:01","mtu":1400,)"
                    R"("status":"up"})"},
        {"d-tap", R"({"addresses":["2001:db8:d:1::1/64"],"bridge":"d-br","id":"d-tap","kind":"tap",)"
                  R"("mac":"02:00:00:00:0d:03","mtu":1500,"status":"up"})"},
        {"d-tun", R"({"addresses":["198.51.100.9/32"],"id":"d-tun","kind":"tun","mtu":1500,)"
                  R"("status":"down"})"},
        {"d-br", R"({"addresses":[],"id":"d-br","kind":"bridge","mac":"02:00:00:00:0d:04",)"
                 R"("mtu":1500,"ports":["d-tap"],"status":"up"})"},
        {"d-mv", R"({"addresses":[],"id":"d-mv","kind":"macvlan","mac":"02:00:00:00:0d:05",)"
                 R"("mtu":1400,"status":"down"})"},
    };
    // clang-format on
    Json::Value status;
    ASSERT_TRUE(tavo::network::EnumInterfacesStatus(status));
    ASSERT_EQ(status.size(), list.size());
    std::vector<std::string> made;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string id = list[i]["id"].asString();
        Json::Value common = list[i];
        common.removeMember("kind");
        common.removeMember("addresses");
        common.removeMember("bridge");
        common.removeMember("ports");
        EXPECT_EQ(Compact(status[i]), Compact(common));
        const auto it = spelled.find(id);
        if (it == spelled.end())
            continue;
        EXPECT_EQ(it->second, Compact(list[i]));
        if (id != "lo")
            made.push_back(id);
    }
    EXPECT_EQ((std::vector<std::string>{"d-veth1", "d-veth0", "d-tap", "d-tun", "d-br", "d-mv"}),
              made);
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

    // The details too leave these out: no link of this namespace has the
    // indexes the listing gives.
    for (const Enumeration &enumeration : kEnumerations) {
        SCOPED_TRACE(enumeration.name);
        Json::Value list;
        ASSERT_TRUE(enumeration.function(list));
        EXPECT_EQ(R"([{"id":"broken"},)"
                  R"({"id":"eth1","mac":"02:00:00:00:00:01","mtu":1500,"status":"up"},)"
                  R"({"id":"gone"},)"
                  R"({"id":"eth0","mtu":9000,"status":"down"},)"
                  R"({"id":"early-gone"}])",
                  Compact(list));
    }
}

// Leaves this process room for `left` more descriptors, for the life of the
// object: the lowest free number is where they begin, so the open after
// them fails with a real EMFILE.
class DescriptorsLeft {
public:
    explicit DescriptorsLeft(int left)
    {
        const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowest_free);
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free + left);
        set_ = lowest_free >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~DescriptorsLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorsLeft(const DescriptorsLeft &) = delete;
    DescriptorsLeft &operator=(const DescriptorsLeft &) = delete;
    bool Set() const { return set_; }

private:
    rlimit saved_ = {};
    bool set_ = false;
};

// What is no interface is passed over: a plain file, and a link to nothing
// (as one of an interface removed since the listing). An interface whose
// folder cannot be opened fails the whole listing instead: with one
// descriptor left, the listing opens with it (the details' netlink socket
// has come and gone before), so the interface's open fails; with none, the
// first open or socket does.
TEST_F(Network, InterfaceThatCannotBeOpenedFailsTheListing)
{
    Mount("tmpfs");
    const fs::path net = "/sys/class/net";
    Write(net / "eth0" / "ifindex", "2\n");
    Write(net / "bonding_masters", "\n");
    fs::create_directory_symlink("../../devices/virtual/net/gone", net / "gone");

    for (const Enumeration &enumeration : kEnumerations) {
        SCOPED_TRACE(enumeration.name);
        Json::Value list;
        ASSERT_TRUE(enumeration.function(list));
        EXPECT_EQ(R"([{"id":"eth0"}])", Compact(list));
        for (const int left : {1, 0}) {
            SCOPED_TRACE(std::to_string(left) + " descriptors left");
            bool listed = true;
            {
                const DescriptorsLeft limit(left);
                ASSERT_TRUE(limit.Set()) << strerror(errno);
                listed = enumeration.function(list);
            }
            EXPECT_FALSE(listed);
            EXPECT_EQ("[]", Compact(list));
        }
    }
}

TEST_F(Network, NoInterfaceListing)
{
    Mount("tmpfs");
    for (const Enumeration &enumeration : kEnumerations) {
        SCOPED_TRACE(enumeration.name);
        Json::Value list = "left over";
        EXPECT_FALSE(enumeration.function(list));
        EXPECT_EQ("[]", Compact(list));
    }

    Write("/sys/class/net", "a file, not a folder\n");
    for (const Enumeration &enumeration : kEnumerations) {
        SCOPED_TRACE(enumeration.name);
        Json::Value list = 5;
        EXPECT_FALSE(enumeration.function(list));
        EXPECT_EQ("[]", Compact(list));
    }
}

// Refuses this process netlink sockets, as the policy of a confined service
// may (a seccomp filter or an LSM): socket(AF_NETLINK, ...) fails with EACCES.
bool RefuseNetlinkSockets()
{
    // clang-format off
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // clang-format on
    sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The details need the kernel's link and address lists: without them the
// listing fails whole, though sysfs reads as ever; the status listing,
// which needs no socket, is not touched. In a child, whose filter goes with it.
TEST_F(Network, DetailsWithoutNetlinkFail)
{
    Mount("sysfs");
    const pid_t child = fork();
    ASSERT_GE(child, 0) << strerror(errno);
    if (child == 0) {
        Json::Value details = "left over";
        Json::Value status;
        const bool refused = RefuseNetlinkSockets();
        const bool listed = tavo::network::EnumInterfacesDetail(details);
        const bool status_listed = tavo::network::EnumInterfacesStatus(status);
        _exit((refused ? 0 : 1) | (listed ? 2 : 0) | (Compact(details) == "[]" ? 0 : 4) |
              (status_listed && status.size() > 0 ? 0 : 8));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status))
        << "1: no filter, 2: details listed, 4: details not [], 8: status not listed";
}

// The status entry of interface id as its sysfs folder tells it, read here
// file by file.
std::string StatusFromSysfs(const std::string &id)
{
    const fs::path folder = fs::path("/sys/class/net") / id;
    const auto first_line = [&folder](const char *attribute) {
        std::ifstream in(folder / attribute);
        std::string line;
        std::getline(in, line);
        return line;
    };
    Json::Value entry(Json::objectValue);
    entry["id"] = id;
    entry["status"] = (std::stoul(first_line("flags"), nullptr, 16) & 1) != 0 ? "up" : "down";
    if (const std::string mac = first_line("address"); !mac.empty())
        entry["mac"] = mac;
    entry["mtu"] = std::stoi(first_line("mtu"));
    return Compact(entry);
}

// The link dump and each interface's sysfs folder tell the same of every
// kind of device, up or down, with and without a link-layer address.
TEST_F(Network, DumpAndSysfsAgree)
{
    Mount("sysfs");
    Ip({"link", "set", "lo", "up"});
    Make("a-veth0",
         {"link", "add", "a-veth0", "mtu", "1400", "type", "veth", "peer", "name", "a-veth1"});
    Make("a-tun", {"tuntap", "add", "a-tun", "mode", "tun"});
    Make("a-tap", {"tuntap", "add", "a-tap", "mode", "tap"});
    Make("a-br", {"link", "add", "a-br", "type", "bridge"});
    for (const char *up : {"a-veth0", "a-br"})
        Ip({"link", "set", up, "up"});

    Json::Value list;
    ASSERT_TRUE(tavo::network::EnumInterfacesStatus(list));
    ASSERT_EQ(6u, list.size()) << list;
    for (const Json::Value &entry : list)
        EXPECT_EQ(StatusFromSysfs(entry["id"].asString()), Compact(entry));
}

// A listing that names other links than the kernel's of this namespace (as
// a sysfs mounted for another one, or one read at another moment) is read
// from sysfs, for every interface it names.
TEST_F(Network, ListingOtherThanTheLinksIsReadFromSysfs)
{
    Mount("tmpfs");
    const fs::path net = "/sys/class/net";
    const fs::path devices = "/sys/devices/virtual/net";
    Write(devices / "lo" / "ifindex", "1\n");
    Write(devices / "lo" / "flags", "0x8\n");
    Write(devices / "lo" / "mtu", "1234\n");
    Write(devices / "ghost" / "ifindex", "2\n");
    fs::create_directories(net);
    fs::create_directory_symlink("../../devices/virtual/net/lo", net / "lo");
    fs::create_directory_symlink("../../devices/virtual/net/ghost", net / "ghost");

    Json::Value list;
    ASSERT_TRUE(tavo::network::EnumInterfacesStatus(list));
    EXPECT_EQ(R"([{"id":"lo","mtu":1234,"status":"down"},{"id":"ghost"}])", Compact(list));
}

} // namespace
