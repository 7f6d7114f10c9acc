// A client that speaks HTTP by hand, byte for byte, as a broken or hostile
// peer would: what the curl program cannot be made to send.
#ifndef TESTS_SERVICE_RAW_CLIENT_H
#define TESTS_SERVICE_RAW_CLIENT_H

#include "common/unique_fd.h"

#include <string>

namespace service_test {

class RawClient {
public:
    // Connected to the Unix socket at path.
    static RawClient Unix(const std::string &path);
    // Connected to 127.0.0.1:port from the local address source.
    static RawClient Tcp(int port, const std::string &source = "127.0.0.1");

    RawClient(RawClient &&other) noexcept = default;
    RawClient &operator=(RawClient &&other) noexcept = default;

    // Whether connect() succeeded (it may still wait in the listen backlog).
    bool connected() const { return connected_; }
    // false once the peer has closed or reset the connection.
    bool Send(const std::string &bytes);
    // What arrives until the peer closes, or until patience runs out.
    std::string ReadToEnd();
    // One whole response (head and Content-Length body), "" when none came.
    std::string ReadResponse();
    // Whether something (or the end) is there to read within ms.
    bool Readable(int ms);

private:
    explicit RawClient(int fd, bool connected) : fd_(fd), connected_(connected) {}
    tavo::common::UniqueFd fd_;
    bool connected_ = false;
    std::string buffered_;
};

// The answer line of a response ("" when there is none), and its status.
std::string AnswerLine(const std::string &response);
int StatusOf(const std::string &response);
// How many status lines the response holds: one, or the server is broken.
int StatusLines(const std::string &response);

} // namespace service_test

#endif // TESTS_SERVICE_RAW_CLIENT_H
