// The service's front door: it accepts every connection itself, reads the
// head of its first request before libmicrohttpd sees a byte of it, and
// hands over only connections whose head is whole, well-formed and, on TCP,
// carries the bearer token. Everything else it answers itself, as the JSON
// answer line, and closes.
//
// The limits (Limits) hold against peers that open connections and send
// nothing, or a byte at a time:
// - a request must arrive whole, head and body, within `request_timeout` of
//   the connection's start or of the answer before it; a head that does not
//   is answered 408 (-22), and a kept-alive connection that waits longer is
//   closed;
// - at most `connections` connections at once, and at most `per_address`
//   from one TCP address. When a limit is reached, the oldest connection
//   that is not running a request (still sending its request, or idle
//   between requests) and has been so for at least a second makes room;
//   when there is none, a new connection from an address at its limit is
//   answered 503 (-17), and new connections beyond the overall limit wait
//   in the listen backlog until one ends.
// So a peer, or many, that hold connections without sending whole requests
// cannot keep a client that does from being answered.
//
// Requests that follow on a kept-alive connection are read by libmicrohttpd
// alone; the service holds them to the same framing rules (http_head.h) as
// far as the library lets it see them.
#ifndef PLATFORM_WEBAPI_HTTP_SCREEN_H
#define PLATFORM_WEBAPI_HTTP_SCREEN_H

#include "http_head.h"
#include "secrets.h"
#include "throttle.h"

#include "common/unique_fd.h"

#include <tavo/webapi_host.h>

#include <microhttpd.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavo::http {

struct Limits {
    unsigned connections = 128;
    unsigned per_address = 64;
    std::chrono::milliseconds request_timeout{10000};
};

class ConnectionScreen {
public:
    struct Door {
        common::UniqueFd listener;    // a listening socket, the screen's from Start on
        bool tcp = false;             // a bearer token is required
        bool tls = false;             // HTTPS: heads are the daemon's to read, behind TLS
        std::string where;            // for the log
        MHD_Daemon *daemon = nullptr; // where its screened connections go
    };

    // secrets: the tokens TCP doors require, on every path or (public_paths)
    // on /api alone, and throttle what slows an address's wrong ones.
    ConnectionScreen(Limits limits, const Secrets &secrets, Throttle &throttle, bool public_paths);
    ~ConnectionScreen(); // Stop()
    ConnectionScreen(const ConnectionScreen &) = delete;
    ConnectionScreen &operator=(const ConnectionScreen &) = delete;

    // Starts the screen's thread on the doors.
    bool Start(std::vector<Door> doors, std::string &error);
    // Closes the listening sockets and every connection not yet handed over,
    // and ends the thread. Connections already handed over stay the
    // daemons' until they are stopped.
    void Stop();

    // What the daemons tell: their MHD_OPTION_NOTIFY_CONNECTION callback
    // (cls: the screen), and a request of a connection that runs on a module
    // (from admission to its answer: such a connection is never sent away).
    static void OnConnection(void *cls, MHD_Connection *connection, void **socket_context,
                             MHD_ConnectionNotificationCode code);
    void SetRunning(MHD_Connection *connection, bool running);

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    struct Lingering {
        common::UniqueFd fd;
        Clock::time_point until;
    };

    void Loop();
    Clock::time_point Prepare(Clock::time_point now, std::vector<pollfd> &fds,
                              std::vector<Connection *> &screened);
    void Accept(const Door &door, Clock::time_point now);
    bool Admit(const std::string &key, const std::string &peer, Clock::time_point now,
               common::UniqueFd &fd);
    Connection *Oldest(const std::string *key, Clock::time_point now);
    void SendAway(Connection &connection, int code, const std::string &detail);
    // peer_ended: the peer has closed or reset its side.
    void Peek(Connection &connection, Clock::time_point now, bool peer_ended);
    void Expire(Clock::time_point now);
    void HandOver();
    void RefuseConnection(common::UniqueFd fd, int code, const std::string &detail);
    void RefuseConnection(common::UniqueFd fd, const TAVO::Answer &answer, unsigned retry_after);
    Verdict Authorize(const Connection &connection, const Head &head, unsigned &wait);
    void Linger(const pollfd *polled);
    void CountOutLeavers(const std::string *key, Clock::time_point now);
    unsigned Live(const std::string *key) const;
    void Wake();

    const Limits limits_;
    const Secrets &secrets_;
    Throttle &throttle_;
    const bool public_paths_;
    std::vector<Door> doors_;
    common::UniqueFd wake_;
    std::thread thread_;
    std::vector<char> buffer_;          // the screen thread's, for peeking at heads
    std::vector<Lingering> lingering_;  // refused: answered, waiting for the peer to close
    std::vector<Connection *> handing_; // screened, to hand over outside the lock
    Clock::time_point accept_after_;    // no accepting before, after running out of descriptors

    std::mutex mutex_; // guards what follows, shared with the daemons' threads
    std::list<Connection> connections_;
    bool stopping_ = false;
    bool want_room_ = false; // the thread waits for a connection to end or to idle
    // When the thread's wait ends at the latest: a connection whose request
    // ends idles from then on, and one whose timeout falls earlier wakes it.
    Clock::time_point wait_until_ = Clock::time_point::max();
};

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_SCREEN_H
