// The request to a running service (socket_call.h). The service is our own
// and its Unix socket is the only peer, so this speaks the one exchange it
// needs: a POST with a length, and an answer read to the end of its length,
// or of the connection when it has none.
#include "socket_call.h"

#include "webapi/command_line.h"

#include "common/unique_fd.h"

#include <json/writer.h>

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace tavo::cli {
namespace {

using common::UniqueFd;

// Answers are small; this only bounds what a misbehaving peer makes us hold.
constexpr size_t kMaxAnswerBytes = 16u * 1024 * 1024;
// How long a connection may wait in a full backlog to be accepted.
constexpr time_t kConnectTimeoutSeconds = 10;

int Failure(const std::string &message)
{
    std::cerr << "tavo-webapi call: " << message << std::endl;
    return kExitFailure;
}

UniqueFd ConnectTo(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    // A Unix socket's connect waits for room in the backlog as long as a
    // send would: a busy service leaves new connections waiting there.
    timeval timeout{};
    timeout.tv_sec = kConnectTimeoutSeconds;
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
        connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    const int saved = errno == EAGAIN ? ETIMEDOUT : errno;
    fd.Reset();
    errno = saved;
    return fd;
}

bool SendAll(int fd, const std::string &request)
{
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The value of a header of head (CRLF lines, the status line first), or
// npos; its length in length.
size_t Header(const std::string &head, const char *name, size_t &length)
{
    const size_t name_length = std::strlen(name);
    for (size_t line = head.find("\r\n"); line != std::string::npos;
         line = head.find("\r\n", line)) {
        line += 2;
        if (strncasecmp(head.c_str() + line, name, name_length) != 0)
            continue;
        if (line + name_length >= head.size() || head[line + name_length] != ':')
            continue;
        size_t value = head.find_first_not_of(" \t", line + name_length + 1);
        value = value == std::string::npos ? head.size() : value;
        const size_t end = head.find("\r\n", value);
        length = (end == std::string::npos ? head.size() : end) - value;
        return value;
    }
    return std::string::npos;
}

// The Content-Length of a head: 1 when it has one that is digits alone,
// 0 when it has none, -1 when it is not a length.
int ContentLength(const std::string &head, unsigned long long &declared)
{
    size_t length = 0;
    const size_t value = Header(head, "Content-Length", length);
    if (value == std::string::npos)
        return 0;
    const std::string digits = head.substr(value, length);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 19)
        return -1;
    declared = std::strtoull(digits.c_str(), nullptr, 10);
    return 1;
}

// Whether data holds an answer's head and all the body its Content-Length
// announces. The service closes only once its thread has wound the
// connection down, which need not be waited for.
bool Whole(const std::string &data)
{
    const size_t end_of_head = data.find("\r\n\r\n");
    if (end_of_head == std::string::npos)
        return false;
    unsigned long long declared = 0;
    return ContentLength(data.substr(0, end_of_head + 2), declared) == 1 &&
           declared <= data.size() - (end_of_head + 4);
}

// What the service sends until its answer is whole or it closes; false with
// errno set, or with errno 0 when the answer is larger than we hold.
bool ReceiveAll(int fd, std::string &answer)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (answer.size() + static_cast<size_t>(n) > kMaxAnswerBytes) {
            errno = 0;
            return false;
        }
        answer.append(buffer, static_cast<size_t>(n));
        if (Whole(answer))
            return true;
    }
}

// The status of a status line: "HTTP/1.x", a space and three digits.
bool ReadStatus(const std::string &head, int &status)
{
    if (head.size() < 13 || head.compare(0, 7, "HTTP/1.") != 0 ||
        (head[7] != '0' && head[7] != '1') || head[8] != ' ')
        return false;
    int value = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9')
            return false;
        value = value * 10 + (head[i] - '0');
    }
    if (head[12] != ' ' && head[12] != '\r')
        return false;
    status = value;
    return true;
}

// The body of an HTTP answer and its status; false when it is not one.
bool ReadHttp(const std::string &data, int &status, std::string &body)
{
    const size_t end_of_head = data.find("\r\n\r\n");
    if (end_of_head == std::string::npos)
        return false;
    const std::string head = data.substr(0, end_of_head + 2);
    if (!ReadStatus(head, status))
        return false;
    size_t length = 0;
    const size_t coding = Header(head, "Transfer-Encoding", length);
    if (coding != std::string::npos &&
        !(length == 8 && strncasecmp(head.c_str() + coding, "identity", 8) == 0))
        return false; // the service sends its answers whole, with their length
    body = data.substr(end_of_head + 4);
    unsigned long long declared = 0;
    const int has_length = ContentLength(head, declared);
    if (has_length < 0 || (has_length == 1 && declared > body.size()))
        return false;
    if (has_length == 1)
        body.resize(static_cast<size_t>(declared));
    return true;
}

// The answer line and the exit status.
int Tell(const std::string &data)
{
    SocketAnswer read;
    switch (ReadSocketAnswer(data, read)) {
    case AnswerReading::kNotHttp:
        return Failure("the service's answer is not HTTP this client reads");
    case AnswerReading::kNoLine:
        return Failure("the service answered HTTP " + std::to_string(read.http_status) +
                       " without an answer line");
    case AnswerReading::kNotJson:
        // The reader has logged why, and so told it on standard error.
        std::cout << TAVO::EncodeAnswer(read.answer) << '\n' << std::flush;
        return kExitFailure;
    case AnswerReading::kRead: break;
    }
    std::cout << read.line << '\n' << std::flush;
    const int status = std::cout ? ExitCodeFor(read.answer.error_code) : kExitFailure;
    // As in-process, where the host's log line reaches standard error.
    if (read.answer.host_failure())
        Failure(read.answer.error);
    return status;
}

} // namespace

std::string MakeRequest(const TAVO::Request &request)
{
    Json::Value envelope(Json::objectValue);
    envelope["api"] = request.api;
    envelope["version"] = request.version;
    envelope["method"] = request.method;
    envelope["params"] = request.params;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string body = Json::writeString(writer, envelope);
    return "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

AnswerReading ReadSocketAnswer(const std::string &bytes, SocketAnswer &answer)
{
    answer = SocketAnswer();
    if (!ReadHttp(bytes, answer.http_status, answer.line))
        return AnswerReading::kNotHttp;
    if (!answer.line.empty() && answer.line.back() == '\n')
        answer.line.pop_back();
    if (answer.line.find('\n') != std::string::npos)
        return AnswerReading::kNoLine;
    TAVO::Answer failure;
    if (TAVO::ParseAnswer(answer.line, answer.answer, failure))
        return AnswerReading::kRead;
    if (failure.error_code != TAVO::kHostBadJson)
        return AnswerReading::kNoLine;
    answer.answer = failure;
    return AnswerReading::kNotJson;
}

int AskService(const std::string &socket_path, const TAVO::Request &request)
{
    std::string answer;
    const UniqueFd fd = ConnectTo(socket_path);
    if (!fd.Valid() || !SendAll(fd.Get(), MakeRequest(request)) || !ReceiveAll(fd.Get(), answer)) {
        if (errno == 0)
            return Failure("the service's answer is larger than " +
                           std::to_string(kMaxAnswerBytes >> 20) + " MiB");
        return Failure("cannot reach the service at " + socket_path + ": " + std::strerror(errno));
    }
    return Tell(answer);
}

} // namespace tavo::cli
