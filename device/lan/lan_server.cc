// The server behind the appliance's port forward: a LAN host's web server
// that answers every request with one line naming the peer it saw, so that a
// request through the forward shows where it came from after NAT.
//
//   tavo-lan-server [PORT]     (default 80; listens on every address)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Answer(int fd, const sockaddr_in &peer)
{
    char request[2048];
    // The request itself does not matter; read what came so the peer is not reset.
    (void)recv(fd, request, sizeof(request), MSG_DONTWAIT);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address));
    const std::string body = std::string("hello from the LAN host; you are ") + address + "\n";
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

} // namespace

int main(int argc, char **argv)
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 80;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: tavo-lan-server [PORT]\n");
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0 ||
        listen(listener, 16) < 0) {
        std::fprintf(stderr, "tavo-lan-server: cannot listen on port %d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int fd =
            accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::fprintf(stderr, "tavo-lan-server: accept: %s\n", std::strerror(errno));
            return 1;
        }
        Answer(fd, peer);
        close(fd);
    }
}
