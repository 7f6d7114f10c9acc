/*
 * Builds one HTTP request as text, sends it over a Unix or loopback TCP socket and cuts the answer
 * out of a byte buffer by its Content-Length; also starts the server process those requests go to.
 * Post drives Exchange, which connects when no socket is open, sends, and calls Receive until the
 * buffer holds a whole answer. The buffer belongs to the open connection and is dropped with it.
 * Service fills in the endpoint before it spawns the child, then probes it with throwaway clients
 * until one Post succeeds.
 */
#include "bench_http.h"

#include "bench_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

// The endpoint is kept by reference and must outlive the client: path and port are read at each
// connect, while the token is fixed in the request text here.
HttpClient::HttpClient(const Endpoint &endpoint, bool tcp, const std::string &envelope)
    : endpoint_(endpoint), tcp_(tcp)
{
    request_ = "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    if (tcp)
        request_ += "Authorization: Bearer " + endpoint.token + "\r\n";
    request_ += "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

HttpClient::~HttpClient() { Close(); }

std::string HttpClient::Post()
{
    std::string body;
    std::string error;
    // Noted before Exchange can connect: only a failure on a reused connection earns a second try,
    // since the service may have closed it while idle. An error answer on a reused connection is
    // also asked again.
    const bool fresh = !fd_.Valid();
    if (Exchange(body, error))
        return body;
    Close();
    if (fresh || !Exchange(body, error))
        throw std::runtime_error(error);
    return body;
}

// Leftover bytes must go with the socket, or the next connection's answer would be parsed from the
// old one's tail.
void HttpClient::Close()
{
    fd_.Reset();
    buffered_.clear();
}

bool HttpClient::Connect(std::string &error)
{
    int rc;
    if (tcp_) {
        fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(endpoint_.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without TCP_NODELAY the kernel could hold back a small segment until earlier data is
        // acknowledged, which would show up as latency.
        const int one = 1;
        ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        rc = ::connect(fd_.Get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
    } else {
        fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                      endpoint_.socket_path.c_str());
        rc = ::connect(fd_.Get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
    }
    if (rc == 0)
        return true;
    // The message is built before Close, which may change errno.
    error = std::string("connect: ") + std::strerror(errno);
    Close();
    return false;
}

bool HttpClient::Exchange(std::string &body, std::string &error)
{
    if (!fd_.Valid() && !Connect(error))
        return false;
    // send may accept only part of the request, so the loop goes on from there; MSG_NOSIGNAL turns
    // a closed peer into an error instead of SIGPIPE.
    for (size_t sent = 0; sent < request_.size();) {
        const ssize_t n =
            ::send(fd_.Get(), request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("send: ") + std::strerror(errno);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    size_t header_end;
    while ((header_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!Receive(error))
            return false;
    }
    // The +2 keeps the last header's line end. Lowering the case keeps the length, so offsets
    // found in lower are valid in head too.
    const std::string head = buffered_.substr(0, header_end + 2);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const size_t length_at = lower.find("\r\ncontent-length:");
    if (head.compare(0, 13, "HTTP/1.1 200 ") != 0 || length_at == std::string::npos) {
        error = "unexpected answer: " + head.substr(0, head.find('\r'));
        return false;
    }
    // 17 is the length of the searched text, line break included; strtoul skips the space and
    // stops at the line end.
    const size_t length = std::strtoul(head.c_str() + length_at + 17, nullptr, 10);
    // The 4 is the blank line's own bytes: with header_end 80 and length 14, the answer is
    // complete at 98 bytes.
    while (buffered_.size() < header_end + 4 + length) {
        if (!Receive(error))
            return false;
    }
    body = buffered_.substr(header_end + 4, length);
    buffered_.erase(0, header_end + 4 + length);
    if (lower.find("\r\nconnection: close") != std::string::npos)
        Close();
    // Compares the first 15 characters, so error_code has to be the first key, written without
    // spaces.
    if (body.compare(0, 15, "{\"error_code\":0") != 0) {
        error = "the service answered " + body;
        return false;
    }
    return true;
}

// Success means at least one byte was added, so the callers' loops always advance. A return of 0
// from recv is the peer's orderly close, for which errno says nothing.
bool HttpClient::Receive(std::string &error)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_.Get(), chunk, sizeof(chunk), 0);
        if (n > 0) {
            buffered_.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        error = n == 0 ? "the service closed the connection"
                       : std::string("recv: ") + std::strerror(errno);
        return false;
    }
}

namespace {

// 32 bytes become 64 hex digits, high half first: byte 0xA7 gives "a7".
std::string RandomToken()
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) {
        const int byte = random.get();
        token += kHex[(byte >> 4) & 15];
        token += kHex[byte & 15];
    }
    return token;
}

} // namespace

// The caller sets endpoint.port beforehand; the socket path and token are written into its
// endpoint here for later clients.
Service::Service(const std::string &program, const std::string &modules, const std::string &run_dir,
                 Endpoint &endpoint, const std::string &envelope, unsigned threads)
{
    endpoint.socket_path = run_dir + "/api.sock";
    endpoint.token = RandomToken();
    const std::string token_file = run_dir + "/token";
    {
        // The inner block closes the stream, so the token is written out before the service starts
        // and reads it.
        std::ofstream out(token_file, std::ios::trunc);
        out << endpoint.token << '\n';
    }
    ::chmod(token_file.c_str(), 0600);
    ::unlink(endpoint.socket_path.c_str());
    const std::string log = run_dir + "/serve.log";
    std::vector<std::string> args = {program,        "serve",
                                     "--modules",    modules,
                                     "--socket",     endpoint.socket_path,
                                     "--listen",     "127.0.0.1:" + std::to_string(endpoint.port),
                                     "--token-file", token_file};
    if (threads != 0)
        args.insert(args.end(), {"--threads", std::to_string(threads)});
    const Argv argv(args);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The environment it would have on the device: the one it was given.
    const int rc = ::posix_spawn(&pid_, argv.path(), &actions, nullptr, argv.get(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is used and not errno.
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start the service: ") + std::strerror(rc));

    std::string last;
    // Up to 200 tries with 50 ms pauses, about 10 s of waiting plus the attempts themselves. A
    // refused connection and an error answer both count as not ready yet.
    for (int i = 0; i < 200; ++i) {
        try {
            HttpClient client(endpoint, false, envelope);
            client.Post();
            return;
        } catch (const std::exception &e) {
            last = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    Stop();
    throw std::runtime_error("the service does not answer: " + last);
}

Service::~Service() { Stop(); }

// The guard makes a repeated call harmless and keeps kill away from 0 and -1, which address whole
// groups of processes. waitpid blocks until the child has exited.
void Service::Stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// The arguments are inserted unescaped, so they must hold nothing JSON would escape, such as
// quotes. Adapter "br-lan" gives params {"adapter":"br-lan"}, an empty one {}.
std::string Envelope(const std::string &api, const std::string &method, const std::string &adapter)
{
    const std::string params = adapter.empty() ? "{}" : "{\"adapter\":\"" + adapter + "\"}";
    return "{\"api\":\"" + api + "\",\"version\":1,\"method\":\"" + method +
           "\",\"params\":" + params + "}";
}

} // namespace bench
