/*
 * Runs programs and talks to servers for the service's tests. A Process spawns its program with
 * output going to files in a temporary directory of its own, and RunProgram, Curl, Post and
 * MakeCertificate are layered on it, so their results are read back from files once the program
 * has ended. Waiting is polling through WaitFor, which gives Process::Wait and the readiness check
 * in GoodServerTest the same time bound. Running stores a collected exit in status_, and from then
 * on the pid is neither signalled nor waited on, since the system may have given it to another
 * process.
 */
#include "service_test.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace service_test {
namespace {

// Long enough for a loaded machine; reached only when something is broken.
constexpr auto kPatience = std::chrono::seconds(30);
// At 5 ms a wait that uses up kPatience makes at most about 6000 checks.
constexpr int kPollMs = 5;

std::string MakeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "service-test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be writable and
    // afterwards is the directory's path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return pattern;
}

// The environment less what would hand this process's sockets on, plus env.
std::vector<std::string> Environment(const std::vector<std::string> &env)
{
    std::vector<std::string> all;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Servers started by socket activation look for their descriptors in LISTEN_ variables.
        // Only inherited entries are dropped here; a test can still pass such a variable in env.
        if (name.rfind("LISTEN_", 0) == 0)
            continue;
        // The "=" is part of the comparison, so an inherited PATH is replaced by "PATH=/x" but not
        // by "PATHS=/x". Without the removal the name would appear twice, and a lookup could find
        // the inherited value first.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &x) {
            return x.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced)
            all.push_back(entry);
    }
    all.insert(all.end(), env.begin(), env.end());
    return all;
}

// The result borrows the characters of strings, which must outlive it unchanged. The null at the
// end is how the spawn call finds the length.
std::vector<char *> Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (const std::string &s : strings)
        pointers.push_back(const_cast<char *>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Started in a process group of its own, so that the guard can end the
// children of a server too. Standard output and error go to files in dir;
// no other descriptor passes.
pid_t Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &dir)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Whatever the test runner left open is not the program's to inherit.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group whose id is the child's own pid; the destructor relies on that
    // when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    // Named rather than passed as a temporary to Pointers, because the pointers must stay valid
    // during the spawn.
    const std::vector<std::string> environment = Environment(env);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, Pointers(argv).data(),
                                Pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0)
        throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// An exit with 2 gives 2 and a death by SIGKILL (9) gives 137. The result is not negative, so -1
// stays free to mean "not ended yet".
int Decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Success means that a listener's queue took the connection, not that the program has accepted it.
// The connection is closed at once without a request.
bool Connects(int family, const sockaddr *address, socklen_t length)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = connect(fd, address, length) == 0;
    close(fd);
    return ok;
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The last header block (a 100 Continue may come before the answer's).
void ParseHeaders(const std::string &text, Http &http)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A status line begins a new block, so clearing here leaves the headers of the last one.
        if (line.rfind("HTTP/", 0) == 0) {
            http.headers.clear();
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // "Content-Type: text/plain" is stored as "content-type" with "text/plain"; a header with
        // nothing after the colon is stored with an empty value. When a name repeats, the later
        // value wins.
        const size_t value = line.find_first_not_of(' ', colon + 1);
        http.headers[Lower(line.substr(0, colon))] =
            value == std::string::npos ? "" : line.substr(value);
    }
}

} // namespace

// The output is copied while process is alive, since its destructor removes the files. If the
// program outlasts the bound, status stays -1 and the destructor kills it.
Result RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Process process(argv, env);
    Result result;
    result.status = process.Wait();
    result.out = process.Out();
    result.err = process.Err();
    return result;
}

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    : dir_(MakeTempDir())
{
    pid_ = Start(argv, env, dir_);
}

Process::~Process()
{
    // Only while it is not reaped: until then its pid, and its group's, are
    // still ours.
    if (pid_ > 0 && status_ < 0) {
        // The negative pid addresses the whole group, so children the program started in it end as
        // well.
        kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The overload with an error code does not report a failed removal by throwing, which in a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool Process::Running()
{
    if (status_ >= 0)
        return false;
    int status = 0;
    // With WNOHANG the call returns 0 at once while the program runs. Getting the pid back means
    // it has been reaped, which can happen once, hence the stored status.
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return true;
    status_ = Decode(status);
    return false;
}

int Process::Wait()
{
    WaitFor([this] { return !Running(); });
    return status_;
}

// Signals the program alone, not its group. A program that has already ended gets no signal and
// its own status is returned, so an earlier crash is not taken for a clean stop.
int Process::Signal(int signal_number)
{
    if (Running())
        kill(pid_, signal_number);
    return Wait();
}

std::string Process::Out() const { return ReadFile(dir_ + "/out"); }

std::string Process::Err() const { return ReadFile(dir_ + "/err"); }

// The condition is tried before the clock, so one that already holds returns without sleeping. The
// steady clock keeps the bound independent of changes to the system time.
bool WaitFor(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return true;
}

int BoundUnixSocket(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null needs a place too: with the 108 bytes Linux gives sun_path, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        // close may overwrite errno, and the caller is promised the reason bind failed.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool Answers(const std::string &socket_path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(address.sun_path))
        return false;
    std::strcpy(address.sun_path, socket_path.c_str());
    return Connects(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
}

bool AnswersTcp(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Connects(AF_INET, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port is left at zero, which makes the kernel pick an unused port; getsockname then reads
    // back which one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    close(fd);
    return ntohs(address.sin_port);
}

Http Curl(const std::vector<std::string> &args)
{
    TempDir dir;
    // With the body and headers sent to files, standard output holds nothing but the status code.
    // Wait gives up after 30 seconds, before curl's own 60, so a stuck exchange shows as
    // curl_status -1.
    std::vector<std::string> argv = {kCurl,        "-sS", "--max-time",    "60", "-o",
                                     dir / "body", "-D",  dir / "headers", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result result = RunProgram(argv);
    Http http;
    http.curl_status = result.status;
    http.curl_err = result.err;
    http.status = std::atoi(result.out.c_str());
    http.body = ReadFile(dir / "body");
    ParseHeaders(ReadFile(dir / "headers"), http);
    return http;
}

Http Post(const std::string &socket_path, const std::string &body, const std::string &content_type)
{
    TempDir dir;
    WriteFile(dir / "request", body);
    // --data-binary sends the file's bytes as they are, where curl's -d would drop line breaks.
    // The host in the URL does not choose the peer; the socket does.
    return Curl({"--unix-socket", socket_path, "-H", "Content-Type: " + content_type,
                 "--data-binary", "@" + (dir / "request"), "http://localhost/api"});
}

std::string Envelope(const std::string &api, const std::string &method, const Json::Value &params)
{
    Json::Value envelope(Json::objectValue);
    envelope["api"] = api;
    envelope["method"] = method;
    envelope["params"] = params;
    Json::StreamWriterBuilder writer;
    // An empty indentation puts the envelope on one line, such as
    // {"api":"A","method":"get","params":{}}.
    writer["indentation"] = "";
    return Json::writeString(writer, envelope);
}

void MakeCertificate(const TempDir &dir, const std::string &name)
{
    const Result r = RunProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir / (name + "key.pem"), "-out", dir / (name + "cert.pem"), "-days",
         "30", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    // A failed assertion returns from this function alone; the calling test goes on unless it
    // checks for fatal failures.
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, chmod((dir / (name + "key.pem")).c_str(), 0600));
}

bool FlockWaiter(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    // "N: -> FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF" for a waiter.
    char id[64];
    // The space after the inode keeps inode 42 from matching 421. A file that does not exist yet
    // gives false above, so this can be polled before the lock file is created.
    std::snprintf(id, sizeof(id), "%02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::istringstream in(ReadFile("/proc/locks"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> Serve(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {kProgram, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void GoodServerTest::SetUp()
{
    server_ = std::make_unique<Process>(
        Serve({"--modules", kGoodModules, "--socket", socket_, "--lock-dir", dir_ / "locks"}));
    // Also ends when the server has exited, so a failed start is reported at once with its error
    // output instead of after the full bound.
    ASSERT_TRUE(WaitFor([this] { return Answers(socket_) || !server_->Running(); }));
    ASSERT_TRUE(server_->Running()) << server_->Err();
}

void GoodServerTest::TearDown() { EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err(); }

// Includes the line break, so a test can compare a whole line of output with it.
std::string ReadyLine(const std::string &where, int routes, int threads)
{
    return "tavo-webapi serve: ready on " + where + "; " + std::to_string(routes) + " routes, " +
           std::to_string(threads) + " threads\n";
}

} // namespace service_test
