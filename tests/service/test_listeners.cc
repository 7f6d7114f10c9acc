// Where the service listens and who may talk to it: the Unix socket's mode
// and its life, the token on TCP, and sockets handed in by a launcher.
#include "service_test.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace service_test;

const char kPong[] = "{\"error_code\":0,\"data\":\"pong\"}\n";

std::vector<std::string> ServeOn(const std::string &socket, const TempDir &dir,
                                 const std::vector<std::string> &more = {})
{
    std::vector<std::string> args = {"--modules", kGoodModules, "--socket",
                                     socket,      "--lock-dir", dir / "locks"};
    args.insert(args.end(), more.begin(), more.end());
    return Serve(args);
}

bool Started(Process &server, const std::function<bool()> &answers)
{
    return WaitFor([&] { return answers() || !server.Running(); }) && server.Running();
}

// A socket file that nothing listens on any more: what a killed service leaves.
void LeaveStaleSocket(const std::string &path)
{
    const int fd = BoundUnixSocket(path);
    ASSERT_LE(0, fd) << std::strerror(errno);
    close(fd);
}

TEST(UnixSocket, Mode0660EvenUnderAWideUmaskAndRemovedOnStop)
{
    TempDir dir;
    const std::string socket = dir / "run/api.sock"; // the folder is made too
    const mode_t old_mask = umask(0);
    Process server(ServeOn(socket, dir));
    umask(old_mask);
    ASSERT_TRUE(Started(server, [&] { return Answers(socket); })) << server.Err();
    struct stat st;
    ASSERT_EQ(0, lstat(socket.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(kPong, Post(socket, Envelope("Test.Beta", "ping")).body);

    EXPECT_EQ(0, server.Signal(SIGTERM)) << server.Err();
    EXPECT_FALSE(Exists(socket));
    EXPECT_EQ(ReadyLine("unix:" + socket, kGoodRoutes), server.Err());
}

// The socket's mode is its access control: a user outside its group cannot
// talk to the service; the same user in the group can.
TEST(UnixSocket, RefusesUsersOutsideItsGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    const std::string socket = dir / "run/api.sock";
    Process server(ServeOn(socket, dir));
    ASSERT_TRUE(Started(server, [&] { return Answers(socket); })) << server.Err();
    // The folders on the way are open to all, so only the socket's own mode decides.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, chmod((dir / "run").c_str(), 0755));
    struct stat st;
    ASSERT_EQ(0, lstat(socket.c_str(), &st));

    const std::vector<std::string> request = {kCurl,
                                              "-sS",
                                              "--unix-socket",
                                              socket,
                                              "-H",
                                              "Content-Type: application/json",
                                              "-d",
                                              Envelope("Test.Beta", "ping"),
                                              "http://localhost/api"};
    auto as_nobody = [&](const std::string &groups) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534"};
        argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
        argv.insert(argv.end(), request.begin(), request.end());
        return RunProgram(argv);
    };
    const Result outsider = as_nobody("");
    EXPECT_EQ(7, outsider.status) << outsider.out << outsider.err; // curl: could not connect
    EXPECT_EQ("", outsider.out);
    const Result member = as_nobody(std::to_string(st.st_gid));
    EXPECT_EQ(0, member.status) << member.err;
    EXPECT_EQ(kPong, member.out);
}

TEST(UnixSocket, RefusesALiveSocketAndReplacesAStaleOne)
{
    TempDir dir;
    const std::string socket = dir / "api.sock";
    {
        Process first(ServeOn(socket, dir));
        ASSERT_TRUE(Started(first, [&] { return Answers(socket); })) << first.Err();
        const Result second = RunProgram(ServeOn(socket, dir));
        EXPECT_EQ(2, second.status);
        EXPECT_EQ("tavo-webapi serve: " + socket + " is in use by a running service\n", second.err);
        // The first one still serves on its own file.
        EXPECT_EQ(kPong, Post(socket, Envelope("Test.Beta", "ping")).body);
        EXPECT_EQ(0, first.Signal(SIGTERM));
    }

    LeaveStaleSocket(socket);
    ASSERT_TRUE(Exists(socket));
    ASSERT_FALSE(Answers(socket));
    Process replacing(ServeOn(socket, dir));
    ASSERT_TRUE(Started(replacing, [&] { return Answers(socket); })) << replacing.Err();
    EXPECT_EQ(kPong, Post(socket, Envelope("Test.Beta", "ping")).body);
    EXPECT_EQ(0, replacing.Signal(SIGTERM));
}

// A listener whose backlog is full is alive all the same; the probe of the
// socket file must not wait for room in it.
TEST(UnixSocket, RefusesALiveSocketWithAFullBacklogAtOnce)
{
    TempDir dir;
    const std::string socket_path = dir / "api.sock";
    struct Sockets {
        std::vector<int> fds;
        ~Sockets()
        {
            for (const int fd : fds)
                close(fd);
        }
    } sockets;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    const auto *any = reinterpret_cast<const sockaddr *>(&address);
    sockets.fds.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(0, bind(sockets.fds[0], any, sizeof(address))) << std::strerror(errno);
    ASSERT_EQ(0, listen(sockets.fds[0], 0)) << std::strerror(errno);
    // Connections nobody accepts, until the kernel takes no more.
    for (int connected = 0;; ++connected) {
        ASSERT_LT(connected, 64) << "the backlog never filled";
        sockets.fds.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (connect(sockets.fds.back(), any, sizeof(address)) != 0) {
            ASSERT_EQ(EAGAIN, errno) << std::strerror(errno);
            break;
        }
    }
    const Result r = RunProgram(ServeOn(socket_path, dir));
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("tavo-webapi serve: " + socket_path + " is in use by a running service\n", r.err);
    EXPECT_TRUE(Exists(socket_path));
}

TEST(UnixSocket, NeverRemovesAFileThatIsNoSocket)
{
    TempDir dir;
    const std::string path = dir / "api.sock";
    WriteFile(path, "keep me\n");
    const Result r = RunProgram(ServeOn(path, dir));
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("tavo-webapi serve: " + path + " exists and is not a socket\n", r.err);
    EXPECT_EQ("keep me\n", ReadFile(path));
}

// What a token file may be: one token of 16 to 4096 visible ASCII
// characters without spaces, optionally followed by one newline, in a
// regular file that only its owner can write.
enum class TokenFile { None, Regular, Fifo, Directory, Device };

const std::string kToken16 = "0123456789abcdef";

// The token file of a case, in dir; its path.
std::string MakeTokenFile(const TempDir &dir, TokenFile kind, const std::string &content, int mode)
{
    const std::string path = dir / "token";
    switch (kind) {
    case TokenFile::Regular: WriteFile(path, content, mode); break;
    case TokenFile::Fifo: EXPECT_EQ(0, mkfifo(path.c_str(), 0600)) << strerror(errno); break;
    case TokenFile::Directory: EXPECT_EQ(0, mkdir(path.c_str(), 0700)) << strerror(errno); break;
    case TokenFile::Device: return "/dev/null";
    case TokenFile::None: break;
    }
    return path;
}

std::string WithPath(std::string message, const std::string &path)
{
    for (size_t at; (at = message.find('@')) != std::string::npos;)
        message.replace(at, 1, path);
    return message;
}

struct RefusalCase {
    const char *name;
    TokenFile kind;
    std::string content; // of a regular token file
    int mode;
    const char *message;   // '@': the token file's path
    bool give_file = true; // --token-file on the command line
};

TEST(Tcp, RefusesToStartWithoutAUsableToken)
{
    const char kCharacters[] =
        "the token file @ must hold one token of visible characters, without spaces";
    // clang-format off
    const RefusalCase cases[] = {
        {"NoTokenFile", TokenFile::None, "", 0, "a TCP listener needs --token-file", false},
        {"MissingFile", TokenFile::None, "", 0,
         "cannot read the token file @: No such file or directory"},
        {"EmptyFile", TokenFile::Regular, "", 0600, "the token file @ is empty"},
        {"OnlyANewline", TokenFile::Regular, "\n", 0600, "the token file @ is empty"},
        {"Spaces", TokenFile::Regular, "two words in one token\n", 0600, kCharacters},
        {"TwoNewlines", TokenFile::Regular, kToken16 + "\n\n", 0600, kCharacters},
        {"CarriageReturn", TokenFile::Regular, kToken16 + "\r\n", 0600, kCharacters},
        {"FifteenCharacters", TokenFile::Regular, kToken16.substr(1) + "\n", 0600,
         "the token in @ is too short: 15 characters, at least 16"},
        {"OverTheLongest", TokenFile::Regular, std::string(4097, 'x') + "\n", 0600,
         "the token in @ is too long: more than 4096 characters"},
        {"WritableByAll", TokenFile::Regular, kToken16, 0666,
         "the token file @ can be written by others than its owner (mode 0666)"},
        {"WritableByTheGroup", TokenFile::Regular, kToken16, 0620,
         "the token file @ can be written by others than its owner (mode 0620)"},
        {"Fifo", TokenFile::Fifo, "", 0, "the token file @ is a FIFO, not a regular file"},
        {"Directory", TokenFile::Directory, "", 0,
         "the token file @ is a directory, not a regular file"},
        {"Device", TokenFile::Device, "", 0,
         "the token file @ is a character device, not a regular file"},
    };
    // clang-format on
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string token = MakeTokenFile(dir, c.kind, c.content, c.mode);
        std::vector<std::string> more = {"--listen", "127.0.0.1:" + std::to_string(FreePort())};
        if (c.give_file)
            more.insert(more.end(), {"--token-file", token});
        const Result r = RunProgram(ServeOn(dir / "api.sock", dir, more));
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("tavo-webapi serve: " + WithPath(c.message, token) + "\n", r.err);
        EXPECT_FALSE(Exists(dir / "api.sock"));
    }
}

// The read-only token is held to the full one's rules, must differ from it,
// and needs a read-only policy to mean anything.
TEST(Tcp, RefusesAnUnusableReadOnlyToken)
{
    struct Case {
        const char *name;
        std::string content;
        int mode;
        std::vector<std::string> more;
        const char *message; // '@': the read-only token file's path, '%': the folder
    };
    // clang-format off
    const Case cases[] = {
        {"SameAsTheFull", kToken16 + "\n", 0600, {}, "the read-only token must differ from the full one"},
        {"TooShort", "short\n", 0600, {}, "the token in @ is too short: 5 characters, at least 16"},
        {"WritableByAll", kToken16 + "x", 0666, {},
         "the token file @ can be written by others than its owner (mode 0666)"},
        {"NoPolicy", kToken16 + "x", 0600, {"--policy", "%/none"},
         "cannot read the read-only policy %/none"},
        {"PolicyOfTriples", kToken16 + "x", 0600, {"--policy", "%/policy"},
         "the read-only policy %/policy, line 2: not one API and one method"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "policy", "# comment\nTest.Beta ping now\n");
        const std::string full = MakeTokenFile(dir, TokenFile::Regular, kToken16, 0600);
        WriteFile(dir / "read-only", c.content, c.mode);
        chmod((dir / "read-only").c_str(), c.mode);
        std::vector<std::string> more = {"--listen",
                                         "127.0.0.1:" + std::to_string(FreePort()),
                                         "--token-file",
                                         full,
                                         "--read-only-token-file",
                                         dir / "read-only"};
        for (const std::string &word : c.more)
            more.push_back(word[0] == '%' ? dir.path() + word.substr(1) : word);
        const Result r = RunProgram(ServeOn(dir / "api.sock", dir, more));
        EXPECT_EQ(2, r.status);
        std::string message = WithPath(c.message, dir / "read-only");
        for (size_t at; (at = message.find('%')) != std::string::npos;)
            message.replace(at, 1, dir.path());
        EXPECT_EQ("tavo-webapi serve: " + message + "\n", r.err);
        EXPECT_FALSE(Exists(dir / "api.sock"));
    }
}

// At the bounds, and readable by others than the owner: served, the latter
// with a warning.
TEST(Tcp, AcceptsAUsableToken)
{
    struct Case {
        const char *name;
        std::string content;
        int mode;
        bool warned;
    };
    // clang-format off
    const Case cases[] = {
        {"Sixteen", kToken16 + "\n", 0600, false},
        {"WithoutNewline", kToken16, 0400, false},
        {"Longest", std::string(4096, 'x') + "\n", 0600, false},
        {"ReadableByTheGroup", kToken16 + "\n", 0640, true},
        {"ReadableByAll", kToken16 + "\n", 0644, true},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string token = MakeTokenFile(dir, TokenFile::Regular, c.content, c.mode);
        const int port = FreePort();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        Process server(
            ServeOn(dir / "api.sock", dir, {"--listen", address, "--token-file", token}));
        ASSERT_TRUE(Started(server, [&] { return AnswersTcp(port); })) << server.Err();
        std::string bearer = c.content;
        if (bearer.back() == '\n')
            bearer.pop_back();
        const Http http =
            Curl({"-H", "Authorization: Bearer " + bearer, "-H", "Content-Type: application/json",
                  "-d", Envelope("Test.Beta", "ping"), "http://" + address + "/api"});
        EXPECT_EQ(kPong, http.body) << http.curl_err;
        EXPECT_EQ(0, server.Signal(SIGTERM));
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", c.mode);
        const std::string warning = "tavo-webapi serve: warning: the token file " + token +
                                    " can be read by others than its owner (mode " + mode + ")\n";
        const std::string ready =
            ReadyLine("unix:" + (dir / "api.sock") + ", " + address, kGoodRoutes);
        EXPECT_EQ((c.warned ? warning : "") + ready, server.Err());
    }
}

class TokenTest : public ::testing::Test {
protected:
    void Start(const std::vector<std::string> &launcher)
    {
        WriteFile(dir_ / "token", "s3cret-Token_0001\n", 0600);
        std::vector<std::string> argv = launcher;
        const std::vector<std::string> serve =
            ServeOn(socket_, dir_,
                    launcher.empty() ? std::vector<std::string>{"--listen", address_,
                                                                "--token-file", dir_ / "token"}
                                     : std::vector<std::string>{"--token-file", dir_ / "token"});
        argv.insert(argv.end(), serve.begin(), serve.end());
        server_ = std::make_unique<Process>(argv);
        ASSERT_TRUE(Started(*server_, [&] { return AnswersTcp(port_) && Answers(socket_); }))
            << server_->Err();
    }

    void ExpectTokenChecked()
    {
        struct Case {
            const char *name;
            std::vector<std::string> headers;
            const char *path;
            unsigned status;
        };
        // clang-format off
        const Case cases[] = {
            // The right ones first: more wrong ones than these from one
            // address are throttled (test_throttle.cc).
            {"Right", {"Authorization: Bearer s3cret-Token_0001"}, "/api", 200},
            {"SchemeInAnyCase", {"Authorization: bearer s3cret-Token_0001"}, "/api", 200},
            {"RightOtherPath", {"Authorization: Bearer s3cret-Token_0001"}, "/other", 404},
            {"None", {}, "/api", 401},
            {"Wrong", {"Authorization: Bearer s3cret-Token_0002"}, "/api", 401},
            {"Prefix", {"Authorization: Bearer s3cret-Token_000"}, "/api", 401},
            {"Longer", {"Authorization: Bearer s3cret-Token_00012"}, "/api", 401},
            {"OtherScheme", {"Authorization: Basic czNjcmV0LVRva2VuXzAwMDE="}, "/api", 401},
            {"NotOnOtherPaths", {}, "/other", 401},
        };
        // clang-format on
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = {"-H", "Content-Type: application/json", "-d",
                                             Envelope("Test.Beta", "ping")};
            for (const std::string &h : c.headers)
                args.insert(args.end(), {"-H", h});
            args.push_back("http://" + address_ + c.path);
            const Http http = Curl(args);
            EXPECT_EQ(c.status, static_cast<unsigned>(http.status)) << http.curl_err;
            if (c.status == 401) {
                EXPECT_EQ(0u,
                          http.body.find(R"({"error_code":-10,"data":null,"error":"unauthorized: )"
                                         R"(no valid bearer token from 127.0.0.1:)"))
                    << http.body;
                EXPECT_EQ("Bearer", http.Header("www-authenticate"));
            } else if (c.status == 200) {
                EXPECT_EQ(kPong, http.body);
            }
        }
        // The Unix socket asks for no token: its file mode is its guard.
        EXPECT_EQ(kPong, Post(socket_, Envelope("Test.Beta", "ping")).body);
    }

    TempDir dir_;
    const std::string socket_ = dir_ / "api.sock";
    const int port_ = FreePort();
    const std::string address_ = "127.0.0.1:" + std::to_string(port_);
    std::unique_ptr<Process> server_;
};

TEST_F(TokenTest, OwnTcpListener)
{
    Start({});
    ExpectTokenChecked();
    EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err();
    EXPECT_FALSE(AnswersTcp(port_));
}

// tavo-listen binds, serve takes the socket by LISTEN_FDS and still requires
// the token on it.
TEST_F(TokenTest, HandedInByTavoListen)
{
    Start({kListen, address_, "--"});
    ExpectTokenChecked();
    EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err();
}

// No descriptor the service holds would pass to a child that a module
// starts with a plain exec: listeners, connections, locks, logs.
TEST_F(TokenTest, NothingInheritable)
{
    Start({kListen, address_, "--"});
    TempDir dir;
    const std::string socket = dir / "slow.sock";
    Process slow({kListen, "127.0.0.1:" + std::to_string(FreePort()), "--", kProgram, "serve",
                  "--modules", kSlowModules, "--socket", socket, "--lock-dir", dir / "locks",
                  "--token-file", dir_ / "token"});
    ASSERT_TRUE(Started(slow, [&] { return Answers(socket); })) << slow.Err();
    const Http http = Post(socket, Envelope("Test.Fds", "get"));
    EXPECT_EQ("{\"error_code\":0,\"data\":[]}\n", http.body);
    EXPECT_EQ(0, slow.Signal(SIGTERM));
}

TEST(HandOver, RefusesTcpWithoutToken)
{
    TempDir dir;
    const Result r = RunProgram({kListen, "127.0.0.1:" + std::to_string(FreePort()), "--", kProgram,
                                 "serve", "--modules", kGoodModules, "--socket", dir / "api.sock",
                                 "--lock-dir", dir / "locks"});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("tavo-webapi serve: a TCP listener needs --token-file\n", r.err);
}

// Variables meant for another process are left alone (and not passed on).
TEST(HandOver, IgnoresAnotherProcesssSockets)
{
    TempDir dir;
    const std::string socket = dir / "api.sock";
    Process server(ServeOn(socket, dir), {"LISTEN_PID=1", "LISTEN_FDS=1", "LISTEN_FDNAMES=x"});
    ASSERT_TRUE(Started(server, [&] { return Answers(socket); })) << server.Err();
    EXPECT_EQ(kPong, Post(socket, Envelope("Test.Beta", "ping")).body);
    EXPECT_EQ(0, server.Signal(SIGTERM));
}

TEST(HandOver, TavoListenUsage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage =
        "usage: tavo-listen [NAME=]ADDR:PORT [[NAME=]ADDR:PORT...] -- CMD [ARG...]\n";
    // clang-format off
    const Case cases[] = {
        {{}, 2, "tavo-listen: no address given\n" + usage},
        {{"127.0.0.1:1"}, 2, "tavo-listen: no command given after --\n" + usage},
        {{"localhost:80", "--", "true"}, 2,
         "tavo-listen: bad address localhost:80: not a literal IPv4 address (IPv6 goes in brackets)\n" + usage},
        {{"127.0.0.1:0", "--", "true"}, 2, "tavo-listen: bad address 127.0.0.1:0: port must be 1 to 65535\n" + usage},
        {{"[::1:80", "--", "true"}, 2,
         "tavo-listen: bad address [::1:80: not a literal IPv4 address (IPv6 goes in brackets)\n" + usage},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::vector<std::string> argv = {kListen};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = RunProgram(argv);
        EXPECT_EQ(c.status, r.status) << ::testing::PrintToString(c.args);
        EXPECT_EQ(c.err, r.err);
    }
}

// What the command sees: its sockets at 3 and 4, named, and its own pid.
TEST(HandOver, Convention)
{
    const Result r = RunProgram(
        {kListen, "127.0.0.1:" + std::to_string(FreePort()), "[::1]:" + std::to_string(FreePort()),
         "--", "sh", "-c",
         "[ \"$LISTEN_PID\" = $$ ] && echo same-pid; echo \"$LISTEN_FDS $LISTEN_FDNAMES\"; "
         "for fd in 3 4; do readlink /proc/$$/fd/$fd | cut -c1-8; done"});
    if (r.status == 2 && r.err.find("[::1]") != std::string::npos)
        GTEST_SKIP() << "no IPv6 loopback here: " << r.err;
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("same-pid\n2 tcp0:tcp1\nsocket:[\nsocket:[\n", r.out);
}

// The launcher binds in its network namespace; the service runs in another
// (where 127.0.0.1 is not even up) and still serves the socket. The pid is
// kept through unshare (no fork) and the shell's exec.
TEST(HandOver, IntoAnotherNetworkNamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    TempDir dir;
    WriteFile(dir / "token", "t0ken-for-the-namespace\n", 0600);
    const int port = FreePort();
    const std::string socket = dir / "api.sock";
    Process server({kListen,        "127.0.0.1:" + std::to_string(port),
                    "--",           "unshare",
                    "--net",        "--",
                    "sh",           "-c",
                    "exec \"$@\"",  "sh",
                    kProgram,       "serve",
                    "--modules",    kGoodModules,
                    "--socket",     socket,
                    "--lock-dir",   dir / "locks",
                    "--token-file", dir / "token"});
    ASSERT_TRUE(Started(server, [&] { return AnswersTcp(port) && Answers(socket); }))
        << server.Err();
    const Http http = Curl({"-H", "Authorization: Bearer t0ken-for-the-namespace", "-H",
                            "Content-Type: application/json", "-d", Envelope("Test.Beta", "ping"),
                            "http://127.0.0.1:" + std::to_string(port) + "/api"});
    EXPECT_EQ(200, http.status) << http.curl_err;
    EXPECT_EQ(kPong, http.body);
    EXPECT_EQ(0, server.Signal(SIGTERM)) << server.Err();
}

} // namespace

namespace {

TEST(Tcp, Ipv6Listener)
{
    TempDir dir;
    WriteFile(dir / "token", "token-over-ipv6-loopback\n", 0600);
    const int port = FreePort();
    const std::string address = "[::1]:" + std::to_string(port);
    Process server(
        ServeOn(dir / "api.sock", dir, {"--listen", address, "--token-file", dir / "token"}));
    ASSERT_TRUE(WaitFor([&] { return Answers(dir / "api.sock") || !server.Running(); }));
    if (!server.Running() && server.Err().find("cannot listen on [::1]") != std::string::npos)
        GTEST_SKIP() << "no IPv6 loopback here: " << server.Err();
    ASSERT_TRUE(server.Running()) << server.Err();
    const Http http = Curl({"-g", "-H", "Authorization: Bearer token-over-ipv6-loopback", "-H",
                            "Content-Type: application/json", "-d", Envelope("Test.Beta", "ping"),
                            "http://" + address + "/api"});
    EXPECT_EQ(200, http.status) << http.curl_err;
    EXPECT_EQ(kPong, http.body);
    EXPECT_EQ(0, server.Signal(SIGTERM));
}

TEST(Serve, UsageErrors)
{
    const std::string usage =
        "usage: tavo-webapi serve [--modules DIR] [--socket PATH] [--listen ADDR:PORT]... "
        "[--token-file FILE [--read-only-token-file FILE]] [--policy FILE] [--www DIR] [--tls-cert FILE --tls-key FILE] [--threads N] "
        "[--lock-dir DIR] [--max-connections N] [--max-per-address N] [--request-timeout S]\n";
    // clang-format off
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"extra"}, "too many arguments"},
        {{"--threads", "0"}, "--threads must be 1 to 256"},
        {{"--threads", "8x"}, "--threads must be 1 to 256"},
        {{"--threads", "257"}, "--threads must be 1 to 256"},
        {{"--lock-dir="}, "--lock-dir must not be empty"},
        {{"--port", "80"}, "unknown option --port"},
        {{"--socket"}, "option --socket needs a value"},
        {{"--read-only-token-file", "x"}, "--read-only-token-file needs --token-file"},
    };
    // clang-format on
    for (const auto &[args, message] : cases) {
        const Result r = RunProgram(Serve(args));
        EXPECT_EQ(2, r.status) << message;
        EXPECT_EQ("tavo-webapi serve: " + message + "\n" + usage, r.err);
    }
    TempDir dir;
    const Result r = RunProgram(
        ServeOn(dir / "api.sock", dir, {"--listen", "127.0.0.1:http", "--token-file", "x"}));
    EXPECT_EQ(2, r.status);
    // The token file is read first; with one, the address is refused.
    WriteFile(dir / "token", "token-of-16-chars\n", 0600);
    const Result bad = RunProgram(ServeOn(
        dir / "api.sock", dir, {"--listen", "127.0.0.1:http", "--token-file", dir / "token"}));
    EXPECT_EQ(2, bad.status);
    EXPECT_EQ("tavo-webapi serve: bad address 127.0.0.1:http: port must be 1 to 65535\n", bad.err);
    EXPECT_FALSE(Exists(dir / "api.sock"));
}

} // namespace
