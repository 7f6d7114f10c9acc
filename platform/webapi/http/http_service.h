// The HTTP side of `tavo-webapi serve`: the connection screen (screen.h) in
// front, and behind it one libmicrohttpd daemon per listening socket, all
// dispatching to one module host.
//
// Every connection the screen hands over has a thread of its own that reads
// its requests, runs each on the module host and writes the answer, so that
// no request waits for another thread to take it up or to hand its answer
// back. A request that waits for its API's lock, or a slow module, holds its
// own connection's thread but never the I/O of other connections; at most
// `threads` entry calls run at once (AdmissionGate), and the screen's limits
// bound the connections, and so their threads.
#ifndef PLATFORM_WEBAPI_HTTP_HTTP_SERVICE_H
#define PLATFORM_WEBAPI_HTTP_HTTP_SERVICE_H

#include "admission_gate.h"
#include "listeners.h"
#include "screen.h"
#include "secrets.h"
#include "static_files.h"
#include "throttle.h"
#include "tls.h"

#include <tavo/webapi_host.h>

#include <microhttpd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavo::http {

struct ServiceSettings {
    // The tokens TCP listeners require on /api and the TLS pair of those
    // marked tls, as a reload leaves them (serve checks that TCP listeners
    // have a token).
    const Secrets *secrets = nullptr;
    unsigned threads = 8; // requests that may run at once
    Limits limits;
    // The management page at / (GET and HEAD, no token), when enabled.
    const StaticFiles *files = nullptr;
};

class HttpService {
public:
    HttpService(TAVO::ModuleHost &host, const ServiceSettings &settings);
    ~HttpService(); // Stop()
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Serve on every listener; their descriptors pass to the screen.
    bool Start(std::vector<Listener> &listeners, std::string &error);
    // Take no new connection and no new request, wait until every request
    // already handed to a module has been answered, then stop the daemons.
    void Stop();

    struct Exchange;
    struct Endpoint;

private:
    static MHD_Result OnRequest(void *cls, MHD_Connection *connection, const char *url,
                                const char *method, const char *version, const char *upload_data,
                                size_t *upload_data_size, void **con_cls);
    static void OnCompleted(void *cls, MHD_Connection *connection, void **con_cls,
                            MHD_RequestTerminationCode toe);

    MHD_Daemon *StartDaemon(Endpoint &endpoint);
    MHD_Result Handle(const Endpoint &endpoint, MHD_Connection *connection, const char *url,
                      const char *method, const char *version, const char *upload_data,
                      size_t *upload_data_size, void **con_cls);
    MHD_Result OnHeaders(const Endpoint &endpoint, MHD_Connection *connection, Exchange &exchange,
                         const char *url, const char *method, const char *version);
    MHD_Result OnBodyEnd(MHD_Connection *connection, Exchange &exchange);
    MHD_Result ServeFile(MHD_Connection *connection, const char *url, const char *method);
    bool Authorize(const Endpoint &endpoint, MHD_Connection *connection, Exchange &exchange,
                   MHD_Result &refused);
    std::string RoutesLine(Role role) const;
    bool Run(MHD_Connection *connection, const Exchange &exchange, unsigned &status,
             std::string &line);
    void Spread(size_t count, const std::function<void(size_t)> &job);
    bool Admit();
    void Finished();

    TAVO::ModuleHost &host_;
    const Secrets &secrets_;
    const StaticFiles *const files_;
    Throttle throttle_;
    AdmissionGate gate_;
    ConnectionScreen screen_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;

    std::mutex mutex_;
    std::condition_variable idle_;
    bool stopping_ = false;
    bool stopped_ = false;
    unsigned in_flight_ = 0; // requests admitted to run and not yet answered
};

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_HTTP_SERVICE_H
