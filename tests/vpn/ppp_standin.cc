// ppp_standin: the PPP side of a VPN call, in place of pppd, which cannot
// run on a kernel without PPP. A daemon that starts pppd for a call
// (xl2tpd, pptpd's pptpctrl, pptp) starts this instead, as /usr/sbin/pppd
// of its own mount namespace; the call's terminal is the first argument
// that names a device ("/dev/...") or, without one, standard input and
// output.
//
// It connects to the Unix stream socket /run/ppp-standin.sock (the daemon's
// own /run) and speaks lines there:
//   up ARGS             once, with the arguments it was started with
//   frame HEX           a PPP frame arrived on the terminal (its async HDLC
//                       framing removed, its FCS checked)
//   badframe HEX        one whose FCS was wrong, or too short to hold one
//   send HEX            (read) a PPP frame to send on the terminal
// It ends when the terminal hangs up or the socket closes, which ends the
// call for the daemon as pppd's end would.
#include "text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testsupport::Hex;

constexpr char kSocket[] = "/run/ppp-standin.sock";
constexpr unsigned char kFlag = 0x7e;
constexpr unsigned char kEscape = 0x7d;

[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "ppp_standin: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

// The FCS-16 of PPP in HDLC-like framing (RFC 1662).
uint16_t Fcs(const std::string &data)
{
    uint16_t fcs = 0xffff;
    for (const unsigned char c : data) {
        fcs ^= c;
        for (int bit = 0; bit < 8; ++bit)
            fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : fcs >> 1;
    }
    return fcs;
}

// A frame as it goes on the terminal: FCS appended, every control character
// escaped (the default async map), between flags.
std::string Encode(const std::string &frame)
{
    const uint16_t fcs = static_cast<uint16_t>(~Fcs(frame));
    std::string data = frame;
    data += static_cast<char>(fcs & 0xff);
    data += static_cast<char>(fcs >> 8);
    std::string out(1, static_cast<char>(kFlag));
    for (const unsigned char c : data) {
        if (c < 0x20 || c == kFlag || c == kEscape) {
            out += static_cast<char>(kEscape);
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += static_cast<char>(kFlag);
    return out;
}

bool Unhex(const std::string &text, std::string *data)
{
    if (text.size() % 2 != 0)
        return false;
    data->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long byte = strtol(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        *data += static_cast<char>(byte);
    }
    return true;
}

void WriteAll(int fd, const std::string &data, const char *what)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Die(what);
        done += static_cast<size_t>(n);
    }
}

// Async HDLC decoding of what the terminal delivers, in any pieces.
class Deframer {
public:
    // Feeds bytes; every whole frame is reported on out.
    void Feed(const char *data, size_t size, int out)
    {
        for (size_t i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c == kFlag) {
                Finish(out);
            } else if (c == kEscape) {
                escaped_ = true;
            } else {
                frame_ += static_cast<char>(escaped_ ? c ^ 0x20 : c);
                escaped_ = false;
            }
        }
    }

private:
    void Finish(int out)
    {
        escaped_ = false;
        if (frame_.empty())
            return;
        // The FCS over the data and the FCS itself leaves the good residue.
        const bool good = frame_.size() > 2 && Fcs(frame_) == 0xf0b8;
        const std::string line =
            good ? "frame " + Hex(frame_.substr(0, frame_.size() - 2)) : "badframe " + Hex(frame_);
        WriteAll(out, line + "\n", "write to the socket");
        frame_.clear();
    }

    std::string frame_;
    bool escaped_ = false;
};

int Connect()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, kSocket);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
        Die(std::string("connect ") + kSocket);
    return fd;
}

// The terminal, in raw mode: no line discipline between the frames and the
// daemon.
void OpenTerminal(int argc, char **argv, int *in, int *out)
{
    *in = 0;
    *out = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "/dev/", 5) == 0) {
            *in = *out = open(argv[i], O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (*in < 0)
                Die(std::string("open ") + argv[i]);
            break;
        }
    }
    termios tio;
    if (tcgetattr(*in, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(*in, TCSANOW, &tio);
    }
}

// Handles the socket's complete lines in buffer; false on a line it does
// not know.
bool Commands(std::string *buffer, int terminal)
{
    size_t end;
    while ((end = buffer->find('\n')) != std::string::npos) {
        const std::string line = buffer->substr(0, end);
        buffer->erase(0, end + 1);
        std::string frame;
        if (line.rfind("send ", 0) != 0 || !Unhex(line.substr(5), &frame)) {
            fprintf(stderr, "ppp_standin: unknown command: %s\n", line.c_str());
            return false;
        }
        WriteAll(terminal, Encode(frame), "write to the terminal");
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int in, out;
    OpenTerminal(argc, argv, &in, &out);
    const int sock = Connect();
    std::string up = "up";
    for (int i = 1; i < argc; ++i)
        up += std::string(" ") + argv[i];
    WriteAll(sock, up + "\n", "write to the socket");

    Deframer deframer;
    std::string commands;
    for (;;) {
        pollfd fds[2] = {{in, POLLIN, 0}, {sock, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Die("poll");
        }
        char buf[4096];
        if (fds[0].revents != 0) {
            const ssize_t n = read(in, buf, sizeof(buf));
            if (n <= 0)
                return 0; // hung up
            deframer.Feed(buf, static_cast<size_t>(n), sock);
        }
        if (fds[1].revents != 0) {
            const ssize_t n = read(sock, buf, sizeof(buf));
            if (n <= 0)
                return 0;
            commands.append(buf, static_cast<size_t>(n));
            if (!Commands(&commands, out))
                return 2;
        }
    }
}
