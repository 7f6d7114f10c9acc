// A running `tavo-webapi serve` for the benchmarks, and a minimal HTTP/1.1
// client of it: one kept-alive connection over raw sockets, so that the
// client's own cost stays far below a request's (on a small machine it
// competes with the service for the same cores).
#ifndef BENCH_BENCH_HTTP_H
#define BENCH_BENCH_HTTP_H

#include "common/unique_fd.h"

#include <sys/types.h>

#include <string>

namespace bench {

struct Endpoint {
    std::string socket_path; // the service's Unix socket
    int port = 0;            // its TCP listener on 127.0.0.1
    std::string token;       // the bearer token TCP requests carry
};

class HttpClient {
public:
    // POSTs envelope to /api on the Unix socket, or over TCP with the token.
    HttpClient(const Endpoint &endpoint, bool tcp, const std::string &envelope);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // The answer's body; throws unless the service answers 200 with
    // error_code 0. A kept-alive connection that the service closed
    // meanwhile is opened again once.
    std::string Post();

private:
    void Close();
    bool Connect(std::string &error);
    bool Exchange(std::string &body, std::string &error);
    bool Receive(std::string &error);

    const Endpoint &endpoint_;
    const bool tcp_;
    std::string request_;
    std::string buffered_;
    tavo::common::UniqueFd fd_;
};

// `PROGRAM serve` as a child of this process for as long as the object
// lives, listening on the endpoint (a fresh random token is written to
// run_dir/token), running threads requests at once (0: its default); its
// output goes to run_dir/serve.log. The constructor returns once the service
// answers envelope.
class Service {
public:
    Service(const std::string &program, const std::string &modules, const std::string &run_dir,
            Endpoint &endpoint, const std::string &envelope, unsigned threads = 0);
    ~Service(); // SIGTERM, then reaped
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    pid_t pid() const { return pid_; }

private:
    void Stop();

    pid_t pid_ = -1;
};

// The envelope of a request without parameters, or with an "adapter" only.
std::string Envelope(const std::string &api, const std::string &method,
                     const std::string &adapter = "");

} // namespace bench

#endif // BENCH_BENCH_HTTP_H
