// The service's listening sockets: the Unix socket it binds itself, TCP
// addresses it binds when asked, and sockets a launcher bound and handed in
// by the systemd convention (LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES).
#ifndef PLATFORM_WEBAPI_HTTP_LISTENERS_H
#define PLATFORM_WEBAPI_HTTP_LISTENERS_H

#include "common/unique_fd.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavo::http {

using common::UniqueFd;

struct Listener {
    UniqueFd fd;
    bool tcp = false;  // reachable over the network: a bearer token is required
    bool tls = false;  // TCP that speaks HTTPS
    std::string name;  // a handed-in socket's name (LISTEN_FDNAMES), if any
    std::string where; // for the log: "unix:/run/...", "127.0.0.1:8080"
};

// The socket file the service created, removed when the object goes, and
// only while it is still the file that was bound (not a successor's).
class SocketFile {
public:
    SocketFile() = default;
    ~SocketFile();
    SocketFile(const SocketFile &) = delete;
    SocketFile &operator=(const SocketFile &) = delete;

    void Own(const std::string &path, dev_t dev, ino_t ino);
    void Remove();

private:
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Bind and listen at path, mode 0660, without waiting at any step. A socket
// file left by a service that is gone (nothing answers: ECONNREFUSED) is
// replaced; one that answers, or whose listener has no room for another
// connection just now, or a file that is not a socket, is refused. A missing
// parent folder is created.
bool ListenUnix(const std::string &path, Listener &listener, SocketFile &file, std::string &error);

// The sockets handed in to this process, if any; the convention's variables
// are removed from the environment either way, so that no child takes them.
bool TakeHandedIn(std::vector<Listener> &listeners, std::string &error);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_LISTENERS_H
