// The emulated appliance's terminals: a devpts of its own, so that programs
// on the device and on its hosts can open ptys, as pptpd, xl2tpd and pppd
// do for every call.
#include "process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

namespace {

// What arrives on fd within a few seconds, up to the first newline.
std::string ReadLine(int fd)
{
    std::string got;
    char c;
    pollfd pfd = {fd, POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&pfd, 1, 5000) == 1 && read(fd, &c, 1) == 1)
        got += c;
    return got;
}

// Bytes cross the terminal both ways.
TEST(Terminals, OpenptyOnTheDevice)
{
    int master = -1, slave = -1;
    char name[64] = "";
    ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr)) << strerror(errno);
    EXPECT_EQ(0, strncmp(name, "/dev/pts/", 9)) << name;
    EXPECT_EQ(0, access(name, F_OK)) << name;

    // Raw, as pppd sets its terminal: no echo, no line editing.
    termios tio;
    ASSERT_EQ(0, tcgetattr(slave, &tio)) << strerror(errno);
    cfmakeraw(&tio);
    ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &tio)) << strerror(errno);
    ASSERT_EQ(5, write(master, "ping\n", 5));
    EXPECT_EQ("ping\n", ReadLine(slave));
    ASSERT_EQ(5, write(slave, "pong\n", 5));
    EXPECT_EQ("pong\n", ReadLine(master));
    close(master);
    close(slave);
}

// script(1) runs tty(1) on a pty it opened: tty names it only when its
// standard input is one.
TEST(Terminals, OpenptyOnTheHosts)
{
    const std::regex pts("/dev/pts/[0-9]+\r?\n");
    for (const char *host : {"lan", "wan"}) {
        const testsupport::Output r =
            testsupport::Run({"ip", "netns", "exec", host, "script", "-qec", "tty", "/dev/null"});
        EXPECT_EQ(0, r.status) << host << ": " << r.out << r.err;
        EXPECT_TRUE(std::regex_match(r.out, pts)) << host << ": " << r.out << r.err;
    }
}

} // namespace
