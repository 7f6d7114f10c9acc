/*
 * Opens stream sockets over Unix or IPv4 and exchanges raw bytes, leaving HTTP framing to the
 * reader. Failures to set a socket up throw, while a refused connect is only recorded in the
 * client. Both read methods share one buffer, so bytes received past one response are kept for the
 * next read. The free functions at the end pick apart the text that those reads return.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace service_test {
namespace {

// Long enough for a loaded machine; reached only when something is broken.
constexpr int kPatienceMs = 30000;

int Socket(int family)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    return fd;
}

sockaddr_in Inet(const std::string &address, int port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return in;
}

} // namespace

RawClient RawClient::Unix(const std::string &path)
{
    const int fd = Socket(AF_UNIX);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the path NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    return RawClient(fd, ok);
}

RawClient RawClient::Tcp(int port, const std::string &source)
{
    // Owned from here, so that the throws below close the socket; Release() then hands it to the
    // client.
    tavo::common::UniqueFd fd(Socket(AF_INET));
    // Port 0 lets the kernel choose the source port.
    const sockaddr_in from = Inet(source, 0);
    const sockaddr_in to = Inet("127.0.0.1", port);
    if (bind(fd.Get(), reinterpret_cast<const sockaddr *>(&from), sizeof(from)) != 0)
        throw std::runtime_error("cannot bind to " + source + ": " + std::strerror(errno));
    const bool ok = connect(fd.Get(), reinterpret_cast<const sockaddr *>(&to), sizeof(to)) == 0;
    return RawClient(fd.Release(), ok);
}

bool RawClient::Send(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would kill the test process.
        const ssize_t n = send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool RawClient::Readable(int ms)
{
    pollfd p{fd_.Get(), POLLIN, 0};
    // Buffered bytes count as readable, as poll() cannot see them; a hangup or error also makes it
    // positive.
    return !buffered_.empty() || poll(&p, 1, ms) > 0;
}

std::string RawClient::ReadToEnd()
{
    std::string all = std::exchange(buffered_, "");
    char chunk[4096];
    while (Readable(kPatienceMs)) {
        const ssize_t n = recv(fd_.Get(), chunk, sizeof(chunk), 0);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<size_t>(n));
    }
    return all;
}

std::string RawClient::ReadResponse()
{
    char chunk[4096];
    for (;;) {
        const size_t end = buffered_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t field = buffered_.find("Content-Length: ");
            // A field missing (npos) or found only past the head gives length 0. With the head
            // ending at 40 and a length of 5, the response is complete at 49 bytes.
            const size_t length =
                field < end ? std::strtoul(buffered_.c_str() + field + 16, nullptr, 10) : 0;
            if (buffered_.size() >= end + 4 + length) {
                std::string response = buffered_.substr(0, end + 4 + length);
                buffered_.erase(0, end + 4 + length);
                return response;
            }
        }
        if (!Readable(kPatienceMs))
            return "";
        const ssize_t n = recv(fd_.Get(), chunk, sizeof(chunk), 0);
        if (n <= 0)
            return "";
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

std::string AnswerLine(const std::string &response)
{
    const size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos)
        return "";
    std::string body = response.substr(end + 4);
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    return body;
}

int StatusOf(const std::string &response)
{
    // The status starts after the nine characters of the prefix: "HTTP/1.1 200 OK" gives 200, any
    // other start 0.
    return response.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

int StatusLines(const std::string &response)
{
    int count = 0;
    for (size_t at = response.find("HTTP/1."); at != std::string::npos;
         at = response.find("HTTP/1.", at + 1))
        count += at == 0 || response[at - 1] == '\n' ? 1 : 0;
    return count;
}

} // namespace service_test
