// The HTTP side of `tavo-webapi serve`: one libmicrohttpd daemon per
// listening socket, all dispatching to one module host through one pool of
// worker threads.
//
// Each daemon's own thread reads and writes HTTP and never runs a module:
// once a request's body is in, its connection is suspended and the request
// goes to the pool; the worker resumes the connection with the answer. So a
// request that waits for its API's lock, or a slow module, holds a worker but
// never the I/O of other connections, and at most `threads` entry calls run
// at once.
#ifndef PLATFORM_WEBAPI_CLI_HTTP_SERVICE_H
#define PLATFORM_WEBAPI_CLI_HTTP_SERVICE_H

#include "listeners.h"
#include "worker_pool.h"

#include <tavo/webapi_host.h>

#include <microhttpd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavo_webapi {

class HttpService {
public:
    // token: what TCP listeners require as the bearer token ("" when none is
    // configured: then no TCP listener may be started).
    HttpService(TAVO::ModuleHost &host, std::string token, unsigned threads);
    ~HttpService(); // Stop()
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Serve on every listener; their descriptors pass to the daemons.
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

    MHD_Result Handle(const Endpoint &endpoint, MHD_Connection *connection, const char *url,
                      const char *method, const char *upload_data, size_t *upload_data_size,
                      void **con_cls);
    MHD_Result OnHeaders(const Endpoint &endpoint, MHD_Connection *connection, const char *url,
                         const char *method, Exchange &exchange);
    MHD_Result OnBodyEnd(MHD_Connection *connection, Exchange &exchange);
    bool Admit();
    void Finished();

    TAVO::ModuleHost &host_;
    const std::string token_;
    const std::string routes_line_; // GET /api
    WorkerPool pool_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;

    std::mutex mutex_;
    std::condition_variable idle_;
    bool stopping_ = false;
    bool stopped_ = false;
    unsigned in_flight_ = 0; // requests handed to the pool and not yet answered
};

} // namespace tavo_webapi

#endif // PLATFORM_WEBAPI_CLI_HTTP_SERVICE_H
