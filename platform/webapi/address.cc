#include "address.h"

#include "common/failure.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tavo::net {
namespace {

using common::Fail;
using common::FailErrno;

bool ParsePort(const std::string &text, uint16_t &port)
{
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

bool ParseTcpAddress(const std::string &text, SocketAddress &address, std::string &error)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return Fail(error, "bad address " + text + ": expected ADDR:PORT or [ADDR]:PORT");
    uint16_t port = 0;
    if (!ParsePort(text.substr(colon + 1), port))
        return Fail(error, "bad address " + text + ": port must be 1 to 65535");
    std::string host = text.substr(0, colon);
    address = SocketAddress();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1)
            return Fail(error, "bad address " + text + ": not a literal IPv6 address");
        address.length = sizeof(*in6);
        return true;
    }
    auto *in4 = reinterpret_cast<sockaddr_in *>(&address.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1)
        return Fail(error,
                    "bad address " + text + ": not a literal IPv4 address (IPv6 goes in brackets)");
    address.length = sizeof(*in4);
    return true;
}

std::string Describe(const sockaddr *address, socklen_t length)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *in4 = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    if (address->sa_family == AF_UNIX) {
        const auto *un = reinterpret_cast<const sockaddr_un *>(address);
        const size_t offset = offsetof(sockaddr_un, sun_path);
        if (length <= offset || un->sun_path[0] == '\0')
            return "unix:(unnamed)";
        return "unix:" + std::string(un->sun_path, strnlen(un->sun_path, length - offset));
    }
    return "?";
}

std::string AddressText(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
                  sizeof(text));
    if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
                  sizeof(text));
    return text;
}

bool PeerLeft(int fd)
{
    pollfd polled = {fd, POLLRDHUP, 0};
    return poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string DescribeLocal(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return "?";
    return Describe(reinterpret_cast<const sockaddr *>(&storage), length);
}

UniqueFd ListenTcp(const SocketAddress &address, std::string &error)
{
    const std::string where = Describe(address.Get(), address.length);
    UniqueFd fd(socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (!fd.Valid() || setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        (address.family() == AF_INET6 &&
         setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) ||
        bind(fd.Get(), address.Get(), address.length) != 0 ||
        listen(fd.Get(), kListenBacklog) != 0) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

} // namespace tavo::net
