#include "screen.h"

#include "answer.h"
#include "auth.h"
#include "http_head.h"
#include "webapi/address.h"

#include "common/failure.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace tavo::http {
namespace {

using common::UniqueFd;

// A connection that has been quiet for this long may make room for a new
// one; younger ones are left alone, so that a burst of clients does not
// send its own members away.
constexpr auto kEvictAfter = std::chrono::seconds(1);
// How long a refused peer has to read its answer. Closing a socket with the
// peer's request unread resets the connection, and the reset can destroy
// the answer on its way.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kMaxLingering = 64;
// A head that came in part is looked at again after these pauses, doubling:
// its bytes stay in the socket, which poll keeps reporting as readable.
constexpr auto kFirstBackoff = std::chrono::milliseconds(4);
constexpr auto kMaxBackoff = std::chrono::milliseconds(250);
// Out of descriptors: accept again only after a pause, instead of spinning
// on a listener that stays readable.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kMaxAcceptsAtOnce = 64;

enum class Phase {
    kScreening, // the screen's, until its first head is whole
    kHanded,    // given to a daemon, which has not taken it up yet
    kServed,    // the daemon's, waiting for (or reading) a request
    kRunning,   // the daemon's, with a request admitted to run
};

// What the per-address limit counts by: the address's bytes (IPv4 or IPv6).
std::string PeerKey(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address).sin_addr;
        return std::string(reinterpret_cast<const char *>(&in), sizeof(in));
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
        return std::string(reinterpret_cast<const char *>(&in6), sizeof(in6));
    }
    return "";
}

int PollTimeout(std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::time_point next)
{
    if (next == std::chrono::steady_clock::time_point::max())
        return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

std::string Seconds(std::chrono::milliseconds duration)
{
    return std::to_string((duration.count() + 999) / 1000) + " s";
}

} // namespace

struct ConnectionScreen::Connection {
    UniqueFd owned; // while kScreening: the screen's socket
    int fd = -1;    // the socket, whoever owns it
    std::string key;
    std::string peer;
    sockaddr_storage address{};
    socklen_t address_length = 0;
    const Door *door = nullptr;
    Phase phase = Phase::kScreening;
    Clock::time_point since; // when its wait for a whole request began
    Clock::time_point peek_after;
    Clock::duration backoff = kFirstBackoff;
    bool shut = false; // sent away, or its peer left: not counted, not yet closed by its daemon

    bool Idle() const { return phase == Phase::kScreening || (phase == Phase::kServed && !shut); }
};

ConnectionScreen::ConnectionScreen(Limits limits, const Secrets &secrets, Throttle &throttle,
                                   bool public_paths)
    : limits_(limits), secrets_(secrets), throttle_(throttle), public_paths_(public_paths),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), buffer_(kMaxHeadBytes + 1)
{
}

ConnectionScreen::~ConnectionScreen() { Stop(); }

bool ConnectionScreen::Start(std::vector<Door> doors, std::string &error)
{
    if (!wake_.Valid())
        return common::FailErrno(error, "eventfd");
    for (Door &door : doors) {
        const int flags = fcntl(door.listener.Get(), F_GETFL);
        if (flags < 0 || fcntl(door.listener.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return common::FailErrno(error, "cannot serve on " + door.where);
    }
    doors_ = std::move(doors);
    try {
        thread_ = std::thread(&ConnectionScreen::Loop, this);
    } catch (const std::system_error &e) {
        return common::Fail(error, std::string("cannot start the connection screen: ") + e.what());
    }
    return true;
}

void ConnectionScreen::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    Wake();
    if (thread_.joinable())
        thread_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Door &door : doors_)
        door.listener.Reset();
    connections_.remove_if([](const Connection &c) { return c.phase == Phase::kScreening; });
    lingering_.clear();
}

void ConnectionScreen::Wake()
{
    const uint64_t one = 1;
    if (write(wake_.Get(), &one, sizeof(one)) < 0) {
        // Already pending (the counter is far from full otherwise): the
        // thread wakes anyway.
    }
}

void ConnectionScreen::Loop()
{
    std::vector<pollfd> fds;
    std::vector<Connection *> screened;
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point next;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            Expire(now);
            next = Prepare(now, fds, screened);
            wait_until_ = next;
        }
        if (poll(fds.data(), fds.size(), PollTimeout(now, next)) < 0 && errno != EINTR)
            syslog(LOG_ERR, "connection screen: poll: %s", std::strerror(errno));
        now = Clock::now();
        uint64_t count = 0;
        if ((fds[0].revents & POLLIN) != 0 && read(wake_.Get(), &count, sizeof(count)) < 0) {
            // Nothing pending after all.
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            Linger(&fds[1 + doors_.size()]);
            // Before accepting, which may send screened connections away.
            for (size_t i = 0; i < screened.size(); ++i) {
                const short revents = fds[fds.size() - screened.size() + i].revents;
                if (revents != 0)
                    Peek(*screened[i], now, (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
            }
            for (size_t i = 0; i < doors_.size(); ++i) {
                if (fds[1 + i].revents != 0)
                    Accept(doors_[i], now);
            }
        }
        HandOver();
    }
}

// The descriptors to wait on — the wake-up, the listeners when there is
// room, the refused, and the screened whose pause is over — and when the
// next deadline falls.
ConnectionScreen::Clock::time_point ConnectionScreen::Prepare(Clock::time_point now,
                                                              std::vector<pollfd> &fds,
                                                              std::vector<Connection *> &screened)
{
    fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
    screened.clear();
    Clock::time_point next = Clock::time_point::max();
    const bool room = Live(nullptr) < limits_.connections || Oldest(nullptr, now) != nullptr;
    want_room_ = !room;
    for (const Door &door : doors_) {
        const bool listen = room && accept_after_ <= now;
        fds.push_back(pollfd{listen ? door.listener.Get() : -1, POLLIN, 0});
    }
    if (accept_after_ > now)
        next = std::min(next, accept_after_);
    for (const Lingering &refused : lingering_) {
        fds.push_back(pollfd{refused.fd.Get(), POLLIN, 0});
        next = std::min(next, refused.until);
    }
    for (Connection &c : connections_) {
        if (c.phase == Phase::kRunning || c.shut)
            continue;
        next = std::min(next, c.since + limits_.request_timeout);
        if (!room && c.Idle())
            next = std::min(next, c.since + kEvictAfter);
        if (c.phase != Phase::kScreening)
            continue;
        if (c.peek_after > now)
            next = std::min(next, c.peek_after);
        screened.push_back(&c);
    }
    // One pausing after part of a head is still watched for its peer's end:
    // a peer that left must not hold its place until the request timeout.
    for (const Connection *c : screened)
        fds.push_back(pollfd{
            c->fd, static_cast<short>(c->peek_after > now ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
    return next;
}

void ConnectionScreen::Accept(const Door &door, Clock::time_point now)
{
    for (int n = 0; n < kMaxAcceptsAtOnce; ++n) {
        // Without room the rest wait in the backlog rather than be refused.
        if (Live(nullptr) >= limits_.connections)
            CountOutLeavers(nullptr, now);
        if (Live(nullptr) >= limits_.connections && Oldest(nullptr, now) == nullptr)
            return;
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        UniqueFd fd(accept4(door.listener.Get(), reinterpret_cast<sockaddr *>(&address), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                syslog(LOG_ERR, "cannot accept on %s: %s", door.where.c_str(),
                       std::strerror(errno));
                accept_after_ = now + kAcceptPause;
            }
            return;
        }
        const std::string key = door.tcp ? PeerKey(address) : "";
        const std::string peer =
            door.tcp ? net::Describe(reinterpret_cast<sockaddr *>(&address), length) : door.where;
        if (!Admit(key,
                   door.tcp ? net::AddressText(reinterpret_cast<const sockaddr *>(&address)) : peer,
                   now, fd))
            continue;
        Connection &c = connections_.emplace_back();
        c.fd = fd.Get();
        c.owned = std::move(fd);
        c.key = key;
        c.peer = peer;
        c.address = address;
        c.address_length = length;
        c.door = &door;
        c.since = now;
        c.peek_after = now;
        // A TLS peer's head is read by its daemon, after the handshake; the
        // limits and the request timeout hold for it all the same.
        if (door.tls) {
            c.phase = Phase::kHanded;
            handing_.push_back(&c);
        }
    }
}

// Whether a new connection from key may stay, making room for it if need
// be; when it may not, it has been answered.
bool ConnectionScreen::Admit(const std::string &key, const std::string &peer, Clock::time_point now,
                             UniqueFd &fd)
{
    if (!key.empty() && Live(&key) >= limits_.per_address)
        CountOutLeavers(&key, now);
    if (!key.empty() && Live(&key) >= limits_.per_address) {
        Connection *oldest = Oldest(&key, now);
        if (oldest == nullptr) {
            RefuseConnection(std::move(fd), TAVO::kHostBusy,
                             "more than " + std::to_string(limits_.per_address) + " from " + peer);
            return false;
        }
        SendAway(*oldest, TAVO::kHostBusy, "closed to make room (" + oldest->peer + ")");
    }
    if (Live(nullptr) >= limits_.connections) {
        Connection *oldest = Oldest(nullptr, now);
        if (oldest == nullptr) {
            RefuseConnection(std::move(fd), TAVO::kHostBusy,
                             "the service has " + std::to_string(limits_.connections));
            return false;
        }
        SendAway(*oldest, TAVO::kHostBusy, "closed to make room (" + oldest->peer + ")");
    }
    return true;
}

// Connections (of key's address, or all) whose peers have left stop
// counting against the limits, as those sent away do: a screened one is
// looked at again at once, which ends it unless its head is whole; one of a
// daemon's, idle or running (its answer may be on its way while its daemon
// has yet to notice), is counted out. Those descriptors are the daemons',
// only polled: were one closed and its number reused meanwhile, the worst is
// a connection left uncounted until its daemon's notice removes it.
void ConnectionScreen::CountOutLeavers(const std::string *key, Clock::time_point now)
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection &c = *it++; // Peek may remove it
        if (c.shut || (key != nullptr && c.key != *key) || !net::PeerLeft(c.fd))
            continue;
        if (c.phase == Phase::kScreening)
            Peek(c, now, true);
        else
            c.shut = true;
    }
}

unsigned ConnectionScreen::Live(const std::string *key) const
{
    unsigned count = 0;
    for (const Connection &c : connections_)
        count += !c.shut && (key == nullptr || c.key == *key) ? 1 : 0;
    return count;
}

// The connection that has waited longest for a whole request, once that is
// long enough to make room (of key's address, or of any).
ConnectionScreen::Connection *ConnectionScreen::Oldest(const std::string *key,
                                                       Clock::time_point now)
{
    Connection *oldest = nullptr;
    for (Connection &c : connections_) {
        if (!c.Idle() || c.since + kEvictAfter > now || (key != nullptr && c.key != *key))
            continue;
        if (oldest == nullptr || c.since < oldest->since)
            oldest = &c;
    }
    return oldest;
}

// A screened connection is answered; one of a daemon's is shut, which makes
// its daemon close it (it has no request in flight to answer).
void ConnectionScreen::SendAway(Connection &connection, int code, const std::string &detail)
{
    if (connection.phase != Phase::kScreening) {
        shutdown(connection.fd, SHUT_RDWR);
        connection.shut = true;
        return;
    }
    RefuseConnection(std::move(connection.owned), code, detail);
    connections_.remove_if([&](const Connection &c) { return &c == &connection; });
}

void ConnectionScreen::Peek(Connection &connection, Clock::time_point now, bool peer_ended)
{
    const ssize_t n = recv(connection.fd, buffer_.data(), buffer_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) { // gone, or failed, before its head was whole: nobody to answer
        connections_.remove_if([&](const Connection &c) { return &c == &connection; });
        return;
    }
    Head head;
    Verdict verdict;
    const HeadStatus status = ParseHead({buffer_.data(), static_cast<size_t>(n)}, head, verdict);
    if (status == HeadStatus::kIncomplete && peer_ended) { // it can never be whole
        connections_.remove_if([&](const Connection &c) { return &c == &connection; });
        return;
    }
    if (status == HeadStatus::kIncomplete) {
        connection.peek_after = now + connection.backoff;
        connection.backoff = std::min<Clock::duration>(connection.backoff * 2, kMaxBackoff);
        return;
    }
    if (status == HeadStatus::kParsed)
        verdict = CheckFraming(head.fields, head.version == "HTTP/1.0");
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    unsigned wait = 0;
    if (verdict.ok() && connection.door->tcp && (!public_paths_ || path == "/api"))
        verdict = Authorize(connection, head, wait);
    if (wait != 0) { // logged once for the address, not for each of its tries
        RefuseConnection(std::move(connection.owned),
                         TAVO::UnloggedHostFailure(verdict.code, verdict.detail), wait);
        connections_.remove_if([&](const Connection &c) { return &c == &connection; });
        return;
    }
    if (!verdict.ok()) {
        SendAway(connection, verdict.code,
                 verdict.detail +
                     (verdict.code == TAVO::kHostUnauthorized ? "" : " (" + connection.peer + ")"));
        return;
    }
    connection.phase = Phase::kHanded;
    handing_.push_back(&connection);
}

// A TCP head's token: a throttled address waits (wait set), a wrong token
// counts against its address.
Verdict ConnectionScreen::Authorize(const Connection &connection, const Head &head, unsigned &wait)
{
    const std::string address =
        net::AddressText(reinterpret_cast<const sockaddr *>(&connection.address));
    wait = throttle_.Wait(address);
    if (wait != 0)
        return Verdict{TAVO::kHostThrottled, ThrottledDetail(address, wait)};
    const std::string_view *authorization = FindField(head.fields, "Authorization");
    const std::string value = authorization != nullptr ? std::string(*authorization) : "";
    if (secrets_.Match(authorization != nullptr ? value.c_str() : nullptr) == Role::kNone) {
        throttle_.Failed(address);
        return Verdict{TAVO::kHostUnauthorized, "no valid bearer token from " + connection.peer};
    }
    throttle_.Succeeded(address);
    return Verdict{};
}

void ConnectionScreen::Expire(Clock::time_point now)
{
    lingering_.erase(std::remove_if(lingering_.begin(), lingering_.end(),
                                    [now](const Lingering &l) { return l.until <= now; }),
                     lingering_.end());
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection &c = *it++;
        if (c.phase == Phase::kRunning || c.shut || c.since + limits_.request_timeout > now)
            continue;
        if (c.phase == Phase::kHanded) // dropped by its daemon without a word
            connections_.remove_if([&](const Connection &x) { return &x == &c; });
        else
            SendAway(c, TAVO::kHostRequestTimeout,
                     "no whole request within " + Seconds(limits_.request_timeout) + " (" + c.peer +
                         ")");
    }
}

void ConnectionScreen::HandOver()
{
    std::vector<Connection *> batch;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(handing_);
    }
    // Only this thread removes connections not yet taken up by a daemon, so
    // these stay valid while the lock is not held.
    for (Connection *c : batch) {
        const int fd = c->owned.Release();
        if (MHD_add_connection(c->door->daemon, fd, reinterpret_cast<const sockaddr *>(&c->address),
                               c->address_length) == MHD_YES)
            continue;
        // The library has closed the socket.
        syslog(LOG_ERR, "cannot hand the connection from %s to the HTTP library: %s",
               c->peer.c_str(), std::strerror(errno));
        const std::lock_guard<std::mutex> lock(mutex_);
        connections_.remove_if([&](const Connection &x) { return &x == c; });
    }
}

// The answer, written at once (it is small and the socket fresh), then the
// socket half closed and kept until the peer closes or the linger ends.
void ConnectionScreen::RefuseConnection(UniqueFd fd, int code, const std::string &detail)
{
    RefuseConnection(std::move(fd), TAVO::HostFailure(code, detail), 1);
}

void ConnectionScreen::RefuseConnection(UniqueFd fd, const TAVO::Answer &answer,
                                        unsigned retry_after)
{
    const std::string response = RawResponse(answer, retry_after);
    if (send(fd.Get(), response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        return;
    shutdown(fd.Get(), SHUT_WR);
    if (lingering_.size() < kMaxLingering)
        lingering_.push_back(Lingering{std::move(fd), Clock::now() + kLingerTime});
}

// What refused peers still send is read and dropped; the end of it ends them.
void ConnectionScreen::Linger(const pollfd *polled)
{
    for (size_t i = 0; i < lingering_.size(); ++i) {
        Lingering &refused = lingering_[i];
        if (polled[i].revents == 0)
            continue;
        ssize_t n;
        while ((n = recv(refused.fd.Get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            refused.fd.Reset();
    }
    lingering_.erase(std::remove_if(lingering_.begin(), lingering_.end(),
                                    [](const Lingering &l) { return !l.fd.Valid(); }),
                     lingering_.end());
}

void ConnectionScreen::OnConnection(void *cls, MHD_Connection *connection, void **socket_context,
                                    MHD_ConnectionNotificationCode code)
{
    auto *self = static_cast<ConnectionScreen *>(cls);
    const std::lock_guard<std::mutex> lock(self->mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        // The newest: an older one of the same number was dropped unseen.
        for (auto it = self->connections_.rbegin();
             info != nullptr && it != self->connections_.rend(); ++it) {
            if (it->phase == Phase::kHanded && it->fd == info->connect_fd) {
                it->phase = Phase::kServed;
                *socket_context = &*it;
                break;
            }
        }
        return;
    }
    auto *closed = static_cast<Connection *>(*socket_context);
    *socket_context = nullptr;
    if (closed == nullptr)
        return;
    self->connections_.remove_if([&](const Connection &c) { return &c == closed; });
    if (self->want_room_)
        self->Wake();
}

void ConnectionScreen::SetRunning(MHD_Connection *connection, bool running)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto *c = info != nullptr ? static_cast<Connection *>(info->socket_context) : nullptr;
    if (c == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    c->phase = running ? Phase::kRunning : Phase::kServed;
    if (running)
        return;
    c->since = Clock::now();
    if (want_room_ || c->since + limits_.request_timeout < wait_until_)
        Wake();
}

} // namespace tavo::http
