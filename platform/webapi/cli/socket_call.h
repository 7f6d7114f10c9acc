// tavo-webapi call --socket: the request to a running service over HTTP on
// its Unix socket. The process loads no module and not the HTTP library
// (bench/NOTES.md has what each of those costs a process).
#ifndef PLATFORM_WEBAPI_CLI_SOCKET_CALL_H
#define PLATFORM_WEBAPI_CLI_SOCKET_CALL_H

#include <tavo/webapi_host.h>

#include <string>

namespace tavo::cli {

// Sends the request, prints the answer line on standard output and returns
// the exit status, as the in-process call does; the host's failures and
// the client's own are told on standard error.
int AskService(const std::string &socket_path, const TAVO::Request &request);

// The request as the client sends it: an HTTP POST of the envelope.
std::string MakeRequest(const TAVO::Request &request);

// What the service sent back.
struct SocketAnswer {
    int http_status = 0;
    std::string line;    // the answer line as sent, without its newline
    TAVO::Answer answer; // the line read, or the failure to read it
};

enum class AnswerReading {
    kRead,
    kNotHttp, // not an HTTP answer this client reads
    kNoLine,  // HTTP (http_status set), but no answer line
    kNotJson, // HTTP, and a line that is not JSON: answer holds the failure
};

// Reads the bytes a service sent.
AnswerReading ReadSocketAnswer(const std::string &bytes, SocketAnswer &answer);

} // namespace tavo::cli

#endif // PLATFORM_WEBAPI_CLI_SOCKET_CALL_H
