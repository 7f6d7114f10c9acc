// TCP listening addresses as written on the command line: ADDR:PORT with a
// literal IPv4 address, or [ADDR]:PORT with a literal IPv6 address. Names
// are not looked up: what a listener binds must not depend on a resolver.
#ifndef PLATFORM_WEBAPI_ADDRESS_H
#define PLATFORM_WEBAPI_ADDRESS_H

#include "common/unique_fd.h"

#include <sys/socket.h>

#include <string>

namespace tavo::net {

using common::UniqueFd;

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr *Get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    int family() const { return storage.ss_family; }
};

bool ParseTcpAddress(const std::string &text, SocketAddress &address, std::string &error);

// "127.0.0.1:8080", "[::1]:8080", "unix:/path"; "?" for what it cannot tell.
std::string Describe(const sockaddr *address, socklen_t length);
// The address alone, without the port: what per-address limits count by.
std::string AddressText(const sockaddr *address);
// Whether the peer of a connected socket has closed or reset it, as poll
// tells without waiting.
bool PeerLeft(int fd);
// The local address a socket is bound to, described.
std::string DescribeLocal(int fd);

// A listening TCP socket on address (SO_REUSEADDR; IPv6 only for an IPv6
// address), close-on-exec. Invalid on failure, with error set.
UniqueFd ListenTcp(const SocketAddress &address, std::string &error);

// How many connections wait to be accepted before the kernel refuses more.
constexpr int kListenBacklog = 64;

} // namespace tavo::net

#endif // PLATFORM_WEBAPI_ADDRESS_H
