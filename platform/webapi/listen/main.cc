// tavo-listen [NAME=]ADDR:PORT [[NAME=]ADDR:PORT...] -- CMD [ARG...]
//
// Binds a listening TCP socket on each address and executes CMD with them as
// descriptors 3, 4, ... by the systemd convention (LISTEN_FDS, LISTEN_PID,
// LISTEN_FDNAMES: each NAME, or tcp0, tcp1, ... when none is given). The sockets are bound in the
// network namespace this runs in; CMD may move to another one and still accept on them. LISTEN_PID
// is this process's pid, which CMD keeps as long as every step between them executes rather than
// forks.
#include "webapi/address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using tavo::common::UniqueFd;

constexpr int kFirstFd = 3;
constexpr size_t kMaxSockets = 16;

int Usage(const std::string &message)
{
    std::cerr << "tavo-listen: " << message << "\n"
              << "usage: tavo-listen [NAME=]ADDR:PORT [[NAME=]ADDR:PORT...] -- CMD [ARG...]"
              << std::endl;
    return 2;
}

int CannotListen(const std::string &message)
{
    std::cerr << "tavo-listen: " << message << std::endl;
    return 2;
}

// Every socket first above the target range, so that placing one at 3 + i
// never closes another that still sits there.
bool PlaceSockets(std::vector<UniqueFd> &sockets, std::string &error)
{
    const int count = static_cast<int>(sockets.size());
    for (UniqueFd &socket : sockets) {
        const int high = fcntl(socket.Get(), F_DUPFD_CLOEXEC, kFirstFd + count);
        if (high < 0) {
            error = std::string("cannot move a socket: ") + std::strerror(errno);
            return false;
        }
        socket.Reset(high);
    }
    for (int i = 0; i < count; ++i) {
        // dup2 leaves the new descriptor without close-on-exec: these, and
        // only these, pass to the command.
        if (dup2(sockets[i].Get(), kFirstFd + i) < 0) {
            error = std::string("cannot move a socket: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// NAME= in front of an address: letters, digits, '.', '_' and '-', as a
// socket unit's FileDescriptorName= (never the ':' that separates names).
bool SplitName(const std::string &text, std::string &name, std::string &address)
{
    const size_t equals = text.find('=');
    name = equals == std::string::npos ? "" : text.substr(0, equals);
    address = equals == std::string::npos ? text : text.substr(equals + 1);
    if (equals == std::string::npos)
        return true;
    if (name.empty() || name.size() > 255)
        return false;
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

void Announce(const std::vector<std::string> &given)
{
    std::string names;
    for (size_t i = 0; i < given.size(); ++i)
        names += (i == 0 ? "" : ":") + (given[i].empty() ? "tcp" + std::to_string(i) : given[i]);
    const size_t count = given.size();
    setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDNAMES", names.c_str(), 1);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> addresses;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        addresses.emplace_back(argv[i]);
    if (addresses.empty())
        return Usage("no address given");
    if (i + 1 >= argc)
        return Usage("no command given after --");
    if (addresses.size() > kMaxSockets)
        return Usage("at most " + std::to_string(kMaxSockets) + " addresses");

    std::vector<UniqueFd> sockets;
    std::vector<std::string> names;
    std::string error;
    for (const std::string &argument : addresses) {
        std::string name;
        std::string text;
        if (!SplitName(argument, name, text))
            return Usage("bad socket name in " + argument);
        names.push_back(name);
        tavo::net::SocketAddress address;
        if (!tavo::net::ParseTcpAddress(text, address, error))
            return Usage(error);
        sockets.push_back(tavo::net::ListenTcp(address, error));
        if (!sockets.back().Valid())
            return CannotListen(error);
    }
    if (!PlaceSockets(sockets, error))
        return CannotListen(error);
    Announce(names);
    execvp(argv[i + 1], argv + i + 1);
    std::cerr << "tavo-listen: cannot execute " << argv[i + 1] << ": " << std::strerror(errno)
              << std::endl;
    return 127;
}
