#include "support.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

extern char **environ;

namespace webapi_test {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

void Pipe(Fd &read_end, Fd &write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

// Both pipes at once, so that neither fills while the other is read.
void Collect(int out_fd, int err_fd, Result &result)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            fds[i].fd = -1;
            --open_count;
        }
    }
}

} // namespace

Result Spawn(const std::vector<std::string> &argv)
{
    Fd out_read, out_write, err_read, err_write;
    Pipe(out_read, out_write);
    Pipe(err_read, err_write);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("spawn " + argv[0] + ": " + strerror(rc));
    close(out_write.fd);
    out_write.fd = -1;
    close(err_write.fd);
    err_write.fd = -1;

    Result result;
    Collect(out_read.fd, err_read.fd, result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string Compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value ParseJson(const std::string &text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw std::runtime_error("not JSON: " + errors + text);
    return value;
}

SyslogCapture &SyslogCapture::Get()
{
    static SyslogCapture capture;
    return capture;
}

SyslogCapture::SyslogCapture()
{
    if (geteuid() != 0) {
        why_ = "needs root for a private mount namespace";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        why_ = std::string("private /dev: ") + strerror(errno);
        return;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        why_ = std::string("bind /dev/log: ") + strerror(errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    fd_ = fd;
    closelog(); // whatever syslog() connected to before is not ours
    reader_ = std::thread(&SyslogCapture::Reader, this);
}

SyslogCapture::~SyslogCapture()
{
    if (reader_.joinable()) {
        close(stop_[1]);
        reader_.join();
        close(stop_[0]);
    }
    if (fd_ >= 0)
        close(fd_);
}

void SyslogCapture::Reader()
{
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        ReadWaiting();
    }
}

void SyslogCapture::ReadWaiting()
{
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof(buf), 0)) > 0) {
        // "<PRI>Mmm dd hh:mm:ss ident[pid]: message"
        const std::string raw(buf, static_cast<size_t>(n));
        const size_t close_angle = raw.find('>');
        const size_t colon = raw.find(": ", close_angle + 16);
        if (raw[0] != '<' || close_angle == std::string::npos || colon == std::string::npos) {
            lines_.push_back({-1, raw});
            continue;
        }
        lines_.push_back({std::atoi(raw.c_str() + 1) & 7, raw.substr(colon + 2)});
    }
}

std::vector<LogLine> SyslogCapture::Take()
{
    if (fd_ < 0)
        return {};
    // Whatever syslog() sent before this call is either read or waiting.
    const std::lock_guard<std::mutex> lock(mutex_);
    ReadWaiting();
    std::vector<LogLine> lines;
    lines.swap(lines_);
    return lines;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "webapi-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace webapi_test
