// vpnprobe: one end of a VPN-like flow, for tests that send real packets
// through the appliance.
//
//   vpnprobe serve PROTO PORT [--ipv6]
//   vpnprobe client PROTO ADDRESS PORT [--bind ADDRESS] [--wait MS]
//
// PROTO is tcp, udp, gre, esp, ah or pptp; PORT is ignored for gre, esp and
// ah. The server serves IPv4, or IPv6 with --ipv6; the client speaks the
// family of ADDRESS.
// Both print "ready" once their sockets exist, and end when standard input
// ends.
//
// The server prints "got SOURCE TOKEN" for every probe that arrives and
// answers it with a reply to where it came from. The client reads commands
// from standard input: "send TOKEN" sends a probe on the same socket as every
// earlier one (for TCP: the same connection, opened by the first send), so
// that the probes of one client are one connection for the firewall; it then
// prints "reply TOKEN" when the answer came back within MS milliseconds
// (default 1000) and "noreply TOKEN" when it did not, or when the next
// command came first.
//
// On the wire a probe carries the text "probe TOKEN" and a reply "reply
// TOKEN": as the payload of a UDP datagram, as a line on a TCP connection,
// or behind a minimal GRE (version 0), ESP or AH header sent on a raw socket.
// An IPv6 AH header says that an IPv6 packet follows (tunnel mode): the
// kernel tracks an IPv6 AH packet by what it carries, and one that says it
// carries nothing not at all.
//
// pptp is a PPTP call: the client (the PNS) opens the control connection
// and places an outgoing call with the first probe (Start-Control-Connection
// and Outgoing-Call request and reply); every probe then travels in enhanced
// GRE (version 1) keyed with the peer's call ID, as the data of a call does.
// The server (the PAC) answers with GRE keyed with the call ID the request
// carried when it arrived, and prints "call PNS-ID PAC-ID" for each call.
#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tavo::common::UniqueFd;

[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "vpnprobe: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

[[noreturn]] void Usage()
{
    fprintf(stderr, "usage: vpnprobe serve PROTO PORT [--ipv6]\n"
                    "       vpnprobe client PROTO ADDRESS PORT [--bind ADDRESS] [--wait MS]\n");
    exit(2);
}

void Say(const std::string &line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

enum class Kind { kTcp, kUdp, kRaw, kPptp };

struct Proto {
    Kind kind;
    int number;       // IP protocol
    std::string head; // header in front of the text on a raw socket
};

Proto ParseProto(const std::string &name, int family)
{
    // GRE version 0 with an ethertype for local experiments; ESP SPI and
    // sequence number; AH next header ("none" in IPv4, IPv6 in IPv6),
    // length 1 (12 bytes), SPI and sequence number.
    if (name == "tcp")
        return {Kind::kTcp, IPPROTO_TCP, ""};
    if (name == "udp")
        return {Kind::kUdp, IPPROTO_UDP, ""};
    if (name == "gre")
        return {Kind::kRaw, IPPROTO_GRE, std::string("\x00\x00\x88\xb5", 4)};
    if (name == "esp")
        return {Kind::kRaw, IPPROTO_ESP, std::string("\x00\x00\x01\x00\x00\x00\x00\x01", 8)};
    if (name == "ah")
        return {Kind::kRaw, IPPROTO_AH,
                std::string(family == AF_INET6 ? "\x29" : "\x3b", 1) +
                    std::string("\x01\x00\x00\x00\x00\x01\x00\x00\x00\x00\x01", 11)};
    if (name == "pptp")
        return {Kind::kPptp, IPPROTO_TCP, ""};
    Usage();
}

// A socket address of either family.
struct Endpoint {
    sockaddr_storage storage{};
    socklen_t size = sizeof(storage);

    int family() const { return storage.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
};

Endpoint Address(const std::string &text, int port)
{
    Endpoint e;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&e.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&e.storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        e.size = sizeof(*v4);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        e.size = sizeof(*v6);
    } else {
        Usage();
    }
    return e;
}

// e with another port: a raw IPv6 socket takes a port as the protocol, and
// refuses one that is not its own.
Endpoint WithPort(Endpoint e, int port)
{
    const auto p = htons(static_cast<uint16_t>(port));
    if (e.family() == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&e.storage)->sin6_port = p;
    else
        reinterpret_cast<sockaddr_in *>(&e.storage)->sin_port = p;
    return e;
}

std::string Text(const Endpoint &e)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (e.family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&e.storage)->sin6_addr, buf,
                  sizeof(buf));
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&e.storage)->sin_addr, buf,
                  sizeof(buf));
    return buf;
}

UniqueFd Socket(const Proto &p, int family)
{
    int fd;
    if (p.kind == Kind::kTcp || p.kind == Kind::kPptp)
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    else if (p.kind == Kind::kUdp)
        fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    else
        fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, p.number);
    if (fd < 0)
        Die("socket");
    return UniqueFd(fd);
}

void Bind(const UniqueFd &fd, const Endpoint &addr)
{
    const int on = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (addr.family() == AF_INET6)
        setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    if (bind(fd.Get(), addr.get(), addr.size) < 0)
        Die("bind " + Text(addr));
}

// Where the packet a raw socket of family received starts after the IP
// header: an IPv4 raw socket hands the header on, an IPv6 one does not.
size_t PayloadStart(int family, const char *data, size_t size)
{
    if (family == AF_INET6)
        return 0;
    if (size < sizeof(iphdr))
        return size + 1;
    return (static_cast<unsigned char>(data[0]) & 0x0f) * 4u;
}

// The text of a datagram that a raw socket received (IP header and the
// protocol's header stripped), empty when it is not one of ours.
std::string RawText(const Proto &p, int family, const char *data, size_t size)
{
    const size_t start = PayloadStart(family, data, size);
    if (size < start + p.head.size())
        return "";
    return std::string(data + start + p.head.size(), size - start - p.head.size());
}

bool SendTo(const UniqueFd &fd, const Proto &p, const Endpoint &to, const std::string &text)
{
    const std::string data = p.head + text;
    return sendto(fd.Get(), data.data(), data.size(), 0, to.get(), to.size) ==
           static_cast<ssize_t>(data.size());
}

// The client's commands on standard input, read without stdio's buffer so
// that a waiting command is seen by poll and can cut a wait short.
class Commands {
public:
    // The next line; false at the end of input.
    bool Next(std::string *line)
    {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line->empty() && line->back() == '\r')
                    line->pop_back();
                return true;
            }
            if (eof_)
                return false;
            ReadSome();
        }
    }

    // One read of what standard input has.
    void ReadSome()
    {
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0)
            eof_ = true;
        else
            buffer_.append(buf, static_cast<size_t>(n));
    }

    // Whether a whole command, or the end of input, is already there.
    bool Waiting() const { return eof_ || buffer_.find('\n') != std::string::npos; }

private:
    std::string buffer_;
    bool eof_ = false;
};

Commands &Input()
{
    static Commands commands;
    return commands;
}

// ---- server ----

struct Connection {
    UniqueFd fd;
    Endpoint peer;
    std::string pending;
};

// The address of any host in family, with port.
Endpoint AnyAddress(int family, int port)
{
    return Address(family == AF_INET6 ? "::" : "0.0.0.0", port);
}

// Answers every "probe TOKEN" in text; TCP lines may arrive in pieces.
void Answer(const std::string &text, const Endpoint &from, std::string *reply)
{
    if (text.rfind("probe ", 0) != 0)
        return;
    const std::string token = text.substr(6);
    Say("got " + Text(from) + " " + token);
    *reply = "reply " + token;
}

// Waits until one of fds or a connection is ready, the connections' entries
// appended after fds, whose first is standard input. False once standard
// input closes: the driver is done with this server.
bool Wait(std::vector<pollfd> *fds, const std::vector<Connection> &conns)
{
    for (const auto &c : conns)
        fds->push_back({c.fd.Get(), POLLIN, 0});
    while (poll(fds->data(), fds->size(), -1) < 0) {
        if (errno != EINTR)
            Die("poll");
    }
    if ((*fds)[0].revents != 0) {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof(buf)) <= 0)
            return false;
    }
    return true;
}

// Takes a connection on the listening socket, if one is there.
void Accept(const UniqueFd &sock, std::vector<Connection> *conns)
{
    Endpoint from;
    UniqueFd conn(accept4(sock.Get(), from.get(), &from.size, SOCK_CLOEXEC));
    if (conn.Valid())
        conns->push_back({std::move(conn), from, ""});
}

// Appends what c's peer sent to c.pending; false, with c closed, once the
// peer has gone.
bool Receive(Connection *c)
{
    char buf[2048];
    const ssize_t n = read(c->fd.Get(), buf, sizeof(buf));
    if (n <= 0) {
        c->fd.Reset();
        return false;
    }
    c->pending.append(buf, static_cast<size_t>(n));
    return true;
}

// Drops the connections that were closed.
void Prune(std::vector<Connection> *conns)
{
    for (size_t i = conns->size(); i-- > 0;) {
        if (!(*conns)[i].fd.Valid())
            conns->erase(conns->begin() + static_cast<long>(i));
    }
}

int Serve(const Proto &p, int family, int port)
{
    UniqueFd sock = Socket(p, family);
    if (p.kind != Kind::kRaw)
        Bind(sock, AnyAddress(family, port));
    if (p.kind == Kind::kTcp && listen(sock.Get(), 16) < 0)
        Die("listen");
    Say("ready");

    std::vector<Connection> conns;
    for (;;) {
        std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {sock.Get(), POLLIN, 0}};
        if (!Wait(&fds, conns))
            return 0;
        if (fds[1].revents & POLLIN) {
            if (p.kind == Kind::kTcp) {
                Accept(sock, &conns);
            } else {
                Endpoint from;
                char buf[2048];
                const ssize_t n = recvfrom(sock.Get(), buf, sizeof(buf), 0, from.get(), &from.size);
                if (n > 0) {
                    const std::string text = p.kind == Kind::kRaw
                                                 ? RawText(p, family, buf, static_cast<size_t>(n))
                                                 : std::string(buf, static_cast<size_t>(n));
                    std::string reply;
                    Answer(text, from, &reply);
                    if (!reply.empty())
                        SendTo(sock, p, from, reply);
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Connection &c = conns[i - 2];
            if (!Receive(&c))
                continue;
            size_t end;
            while ((end = c.pending.find('\n')) != std::string::npos) {
                std::string reply;
                Answer(c.pending.substr(0, end), c.peer, &reply);
                c.pending.erase(0, end + 1);
                reply += "\n";
                if (reply.size() > 1 && write(c.fd.Get(), reply.data(), reply.size()) < 0)
                    c.fd.Reset();
            }
        }
        Prune(&conns);
    }
}

// ---- PPTP ----

constexpr uint16_t kStartRequest = 1;
constexpr uint16_t kStartReply = 2;
constexpr uint16_t kCallRequest = 7;
constexpr uint16_t kCallReply = 8;
constexpr uint16_t kPnsCallId = 0x1234; // the client's
constexpr uint16_t kPacCallId = 0x2222; // the server's

std::string Put16(unsigned v)
{
    return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}
std::string Put32(unsigned long v)
{
    return Put16(static_cast<unsigned>(v >> 16 & 0xffff)) +
           Put16(static_cast<unsigned>(v & 0xffff));
}
unsigned Get16(const std::string &s, size_t at)
{
    return static_cast<unsigned>(static_cast<unsigned char>(s[at])) << 8 |
           static_cast<unsigned char>(s[at + 1]);
}

// A control message: length, message type 1, magic cookie, control type.
std::string Control(uint16_t type, const std::string &body)
{
    return Put16(static_cast<unsigned>(12 + body.size())) + Put16(1) + Put32(0x1a2b3c4d) +
           Put16(type) + Put16(0) + body;
}

// Protocol version 1.0, framing and bearer capabilities, one channel,
// firmware revision, empty host name and vendor; the reply adds result
// code 1 (success).
std::string StartRequest()
{
    return Control(kStartRequest, Put16(0x0100) + Put16(0) + Put32(1) + Put32(1) + Put16(1) +
                                      Put16(1) + std::string(128, '\0'));
}

std::string StartReply()
{
    return Control(kStartReply, Put16(0x0100) + std::string("\x01\x00", 2) + Put32(1) + Put32(1) +
                                    Put16(1) + Put16(1) + std::string(128, '\0'));
}

// Call ID, serial number, speeds, bearer and framing type, window, delay,
// no phone number; the reply: its own call ID, the peer's, result code 1
// (connected), cause, speed, window, delay, channel.
std::string CallRequest(uint16_t call_id)
{
    return Control(kCallRequest, Put16(call_id) + Put16(1) + Put32(300) + Put32(100000000) +
                                     Put32(3) + Put32(3) + Put16(64) + Put16(0) + Put16(0) +
                                     Put16(0) + std::string(128, '\0'));
}

std::string CallReply(uint16_t call_id, uint16_t peer_call_id)
{
    return Control(kCallReply, Put16(call_id) + Put16(peer_call_id) + std::string("\x01\x00", 2) +
                                   Put16(0) + Put32(100000000) + Put16(64) + Put16(0) + Put32(0));
}

// Takes one whole control message off the front of buffer.
bool TakeMessage(std::string *buffer, uint16_t *type, std::string *message)
{
    if (buffer->size() < 12)
        return false;
    const size_t length = Get16(*buffer, 0);
    if (length < 12 || buffer->size() < length)
        return false;
    *message = buffer->substr(0, length);
    *type = static_cast<uint16_t>(Get16(*message, 8));
    buffer->erase(0, length);
    return true;
}

// Enhanced GRE: key present, version 1, PPP's protocol type, payload
// length, call ID.
std::string GreV1(uint16_t call_id, const std::string &text)
{
    return std::string("\x20\x01\x88\x0b", 4) + Put16(static_cast<unsigned>(text.size())) +
           Put16(call_id) + text;
}

// The call ID and text of an enhanced GRE packet a raw socket of family
// received.
bool ParseGreV1(int family, const char *data, size_t size, uint16_t *call_id, std::string *text)
{
    const size_t start = PayloadStart(family, data, size);
    if (size < start + 8)
        return false;
    const std::string gre(data + start, size - start);
    if ((gre[0] & 0x20) == 0 || (gre[1] & 0x07) != 1)
        return false;
    size_t at = 8;
    if (gre[0] & 0x10)
        at += 4; // sequence number
    if (gre[1] & 0x80)
        at += 4; // acknowledgment number
    if (gre.size() < at)
        return false;
    *call_id = static_cast<uint16_t>(Get16(gre, 6));
    *text = gre.substr(at);
    return true;
}

bool WriteAll(const UniqueFd &fd, const std::string &data)
{
    return write(fd.Get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

int ServePptp(int family, int port)
{
    UniqueFd control = Socket({Kind::kPptp, IPPROTO_TCP, ""}, family);
    Bind(control, AnyAddress(family, port));
    if (listen(control.Get(), 4) < 0)
        Die("listen");
    UniqueFd gre = Socket({Kind::kRaw, IPPROTO_GRE, ""}, family);
    Say("ready");

    std::vector<Connection> conns;
    uint16_t pns_call_id = 0; // as the last call request carried it here
    for (;;) {
        std::vector<pollfd> fds = {
            {STDIN_FILENO, POLLIN, 0}, {control.Get(), POLLIN, 0}, {gre.Get(), POLLIN, 0}};
        if (!Wait(&fds, conns))
            return 0;
        if (fds[1].revents & POLLIN)
            Accept(control, &conns);
        if (fds[2].revents & POLLIN) {
            char buf[2048];
            Endpoint from;
            const ssize_t n = recvfrom(gre.Get(), buf, sizeof(buf), 0, from.get(), &from.size);
            uint16_t key = 0;
            std::string text;
            if (n > 0 && ParseGreV1(family, buf, static_cast<size_t>(n), &key, &text) &&
                key == kPacCallId && text.rfind("probe ", 0) == 0) {
                Say("got " + Text(from) + " " + text.substr(6));
                const std::string reply = GreV1(pns_call_id, "reply " + text.substr(6));
                sendto(gre.Get(), reply.data(), reply.size(), 0, from.get(), from.size);
            }
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Connection &c = conns[i - 3];
            if (!Receive(&c))
                continue;
            uint16_t type;
            std::string message;
            while (c.fd.Valid() && TakeMessage(&c.pending, &type, &message)) {
                std::string answer;
                if (type == kStartRequest) {
                    answer = StartReply();
                } else if (type == kCallRequest && message.size() >= 14) {
                    pns_call_id = static_cast<uint16_t>(Get16(message, 12));
                    Say("call " + std::to_string(pns_call_id) + " " + std::to_string(kPacCallId));
                    answer = CallReply(kPacCallId, pns_call_id);
                }
                if (!answer.empty() && !WriteAll(c.fd, answer))
                    c.fd.Reset();
            }
        }
        Prune(&conns);
    }
}

// ---- client ----

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for fd to become ready for events until deadline; false also as
// soon as the next command arrives, which is not kept waiting.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        if (Input().Waiting())
            return false;
        pollfd fds[2] = {{fd, events, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = poll(fds, 2, Remaining(deadline));
        if (n > 0 && fds[0].revents != 0)
            return true;
        if (n > 0)
            Input().ReadSome();
        else if (n == 0)
            return false;
        else if (errno != EINTR)
            Die("poll");
    }
}

class Client {
public:
    Client(const Proto &p, const Endpoint &to, const Endpoint *from, int wait_ms)
        : p_(p), to_(to), from_(from != nullptr ? *from : Endpoint{}), has_from_(from != nullptr),
          wait_ms_(wait_ms)
    {
        if (p_.kind != Kind::kTcp)
            Open();
    }

    // True when the reply came back in time.
    bool Send(const std::string &token)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms_);
        if (!sock_.Valid() && !Connect(deadline))
            return false;
        const std::string probe = "probe " + token;
        if (p_.kind == Kind::kTcp) {
            const std::string line = probe + "\n";
            if (write(sock_.Get(), line.data(), line.size()) < 0) {
                sock_.Reset();
                return false;
            }
        } else {
            SendTo(sock_, p_, to_, probe);
        }
        return AwaitReply("reply " + token, deadline);
    }

private:
    void Open()
    {
        sock_ = Socket(p_, to_.family());
        if (has_from_)
            Bind(sock_, from_);
        // UDP: connected, so every probe leaves from the same port.
        if (p_.kind == Kind::kUdp && connect(sock_.Get(), to_.get(), to_.size) < 0)
            Die("connect");
    }

    bool Connect(Clock::time_point deadline)
    {
        Open();
        fcntl(sock_.Get(), F_SETFL, fcntl(sock_.Get(), F_GETFL) | O_NONBLOCK);
        if (connect(sock_.Get(), to_.get(), to_.size) == 0)
            return true;
        int err = errno;
        if (err == EINPROGRESS && WaitFor(sock_.Get(), POLLOUT, deadline)) {
            socklen_t len = sizeof(err);
            getsockopt(sock_.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0)
                return true;
        }
        sock_.Reset();
        return false;
    }

    bool AwaitReply(const std::string &want, Clock::time_point deadline)
    {
        while (WaitFor(sock_.Get(), POLLIN, deadline)) {
            char buf[2048];
            const ssize_t n = recv(sock_.Get(), buf, sizeof(buf), 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED))
                continue; // ICMP errors on a connected UDP socket are not replies
            if (p_.kind == Kind::kTcp) {
                if (n <= 0) {
                    sock_.Reset();
                    return false;
                }
                pending_.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = pending_.find('\n')) != std::string::npos) {
                    const std::string line = pending_.substr(0, end);
                    pending_.erase(0, end + 1);
                    if (line == want)
                        return true;
                }
                continue;
            }
            if (n <= 0)
                continue;
            const std::string text = p_.kind == Kind::kRaw
                                         ? RawText(p_, to_.family(), buf, static_cast<size_t>(n))
                                         : std::string(buf, static_cast<size_t>(n));
            if (text == want)
                return true;
        }
        return false;
    }

    Proto p_;
    Endpoint to_;
    Endpoint from_;
    bool has_from_;
    int wait_ms_;
    UniqueFd sock_;
    std::string pending_;
};

// The PNS end of a call: the control connection and the call are set up by
// the first probe; later probes reuse them.
class PptpClient {
public:
    PptpClient(const Endpoint &to, const Endpoint *from, int wait_ms)
        : to_(to), gre_to_(WithPort(to, 0)), from_(from != nullptr ? *from : Endpoint{}),
          has_from_(from != nullptr), wait_ms_(wait_ms),
          gre_(Socket({Kind::kRaw, IPPROTO_GRE, ""}, to.family()))
    {
        if (has_from_)
            Bind(gre_, from_);
    }

    bool Send(const std::string &token)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms_);
        if (!control_.Valid() && !PlaceCall(deadline))
            return false;
        const std::string probe = GreV1(pac_call_id_, "probe " + token);
        sendto(gre_.Get(), probe.data(), probe.size(), 0, gre_to_.get(), gre_to_.size);
        while (WaitFor(gre_.Get(), POLLIN, deadline)) {
            char buf[2048];
            const ssize_t n = recv(gre_.Get(), buf, sizeof(buf), 0);
            uint16_t key = 0;
            std::string text;
            // Whatever NAT did to the call IDs on the way, the reply must
            // come keyed with this end's own.
            if (n > 0 && ParseGreV1(to_.family(), buf, static_cast<size_t>(n), &key, &text) &&
                key == kPnsCallId && text == "reply " + token)
                return true;
        }
        return false;
    }

private:
    bool PlaceCall(Clock::time_point deadline)
    {
        control_ = Socket({Kind::kPptp, IPPROTO_TCP, ""}, to_.family());
        if (has_from_)
            Bind(control_, from_);
        fcntl(control_.Get(), F_SETFL, fcntl(control_.Get(), F_GETFL) | O_NONBLOCK);
        int err = 0;
        if (connect(control_.Get(), to_.get(), to_.size) < 0) {
            err = errno;
            if (err == EINPROGRESS && WaitFor(control_.Get(), POLLOUT, deadline)) {
                socklen_t len = sizeof(err);
                getsockopt(control_.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        std::string reply;
        if (err != 0 || !WriteAll(control_, StartRequest()) ||
            !Await(kStartReply, deadline, &reply) || !WriteAll(control_, CallRequest(kPnsCallId)) ||
            !Await(kCallReply, deadline, &reply) || reply.size() < 16 ||
            Get16(reply, 14) != kPnsCallId) {
            control_.Reset();
            return false;
        }
        pac_call_id_ = static_cast<uint16_t>(Get16(reply, 12));
        return true;
    }

    bool Await(uint16_t want, Clock::time_point deadline, std::string *message)
    {
        for (;;) {
            uint16_t type;
            if (TakeMessage(&pending_, &type, message) && type == want)
                return true;
            if (!WaitFor(control_.Get(), POLLIN, deadline))
                return false;
            char buf[2048];
            const ssize_t n = read(control_.Get(), buf, sizeof(buf));
            if (n <= 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                pending_.append(buf, static_cast<size_t>(n));
        }
    }

    Endpoint to_;
    Endpoint gre_to_;
    Endpoint from_;
    bool has_from_;
    int wait_ms_;
    UniqueFd gre_;
    UniqueFd control_;
    std::string pending_;
    uint16_t pac_call_id_ = 0;
};

template <class Sender> int Drive(Sender &client)
{
    Say("ready");
    std::string line;
    while (Input().Next(&line)) {
        if (line.rfind("send ", 0) != 0) {
            fprintf(stderr, "vpnprobe: unknown command: %s\n", line.c_str());
            return 2;
        }
        const std::string token = line.substr(5);
        Say((client.Send(token) ? "reply " : "noreply ") + token);
    }
    return 0;
}

int RunClient(const Proto &p, const Endpoint &to, const Endpoint *from, int wait_ms)
{
    if (p.kind == Kind::kPptp) {
        PptpClient client(to, from, wait_ms);
        return Drive(client);
    }
    Client client(p, to, from, wait_ms);
    return Drive(client);
}

int Number(const char *text)
{
    char *end = nullptr;
    const long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 0 || n > 65535)
        Usage();
    return static_cast<int>(n);
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "serve") {
        if (args.size() > 4 || (args.size() == 4 && args[3] != "--ipv6"))
            Usage();
        const int family = args.size() == 4 ? AF_INET6 : AF_INET;
        const Proto p = ParseProto(args[1], family);
        const int port = Number(argv[3]);
        return p.kind == Kind::kPptp ? ServePptp(family, port) : Serve(p, family, port);
    }
    if (args.size() < 4 || args[0] != "client")
        Usage();
    Endpoint to = Address(args[2], 0);
    const Proto p = ParseProto(args[1], to.family());
    to = Address(args[2], p.kind == Kind::kRaw ? 0 : Number(argv[4]));
    Endpoint from;
    bool has_from = false;
    int wait_ms = 1000;
    for (size_t i = 4; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            Usage();
        if (args[i] == "--bind") {
            from = Address(args[i + 1], 0);
            has_from = from.family() == to.family();
            if (!has_from)
                Usage();
        } else if (args[i] == "--wait") {
            wait_ms = Number(argv[i + 2]);
        } else {
            Usage();
        }
    }
    return RunClient(p, to, has_from ? &from : nullptr, wait_ms);
}
