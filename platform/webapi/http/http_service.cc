#include "http_service.h"

#include "address.h"
#include "auth.h"

#include "common/printable.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavo::http {
namespace {

constexpr char kApiPath[] = "/api";
// Far above any request of the web API; a larger body is refused unread
// when its length is announced.
constexpr size_t kMaxBodyBytes = 64 * 1024;
// A body without an announced length is read on past the limit (and thrown
// away) only this far, so that the refusal can still be answered.
constexpr size_t kMaxDiscardBytes = 1024 * 1024;
constexpr unsigned kConnectionTimeoutSeconds = 30;
constexpr unsigned kConnectionLimit = 64;

// The one place that turns an answer into an HTTP status: every answer the
// module gave, its own errors too, is a 200.
unsigned HttpStatus(const TAVO::Answer &answer)
{
    if (!answer.host_failure())
        return MHD_HTTP_OK;
    switch (answer.error_code) {
    case TAVO::kHostBadJson:
    case TAVO::kHostBadRequest: return MHD_HTTP_BAD_REQUEST;
    case TAVO::kHostUnauthorized: return MHD_HTTP_UNAUTHORIZED;
    case TAVO::kHostNoApi:
    case TAVO::kHostNoVersion:
    case TAVO::kHostNoMethod:
    case TAVO::kHostNoSuchPath: return MHD_HTTP_NOT_FOUND;
    case TAVO::kHostMethodNotAllowed: return MHD_HTTP_METHOD_NOT_ALLOWED;
    case TAVO::kHostTooLarge: return MHD_HTTP_CONTENT_TOO_LARGE;
    case TAVO::kHostUnsupportedMediaType: return MHD_HTTP_UNSUPPORTED_MEDIA_TYPE;
    case TAVO::kHostStopping: return MHD_HTTP_SERVICE_UNAVAILABLE;
    default: return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
}

MHD_Result Send(MHD_Connection *connection, unsigned status, const std::string &line)
{
    const std::string body = line + "\n";
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, POST");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result SendAnswer(MHD_Connection *connection, const TAVO::Answer &answer)
{
    return Send(connection, HttpStatus(answer), TAVO::EncodeAnswer(answer));
}

MHD_Result Reject(MHD_Connection *connection, int code, const std::string &detail)
{
    return SendAnswer(connection, TAVO::HostFailure(code, detail));
}

std::string Peer(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
        return "?";
    const sockaddr *address = info->client_addr;
    const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return Describe(address, length);
}

const char *Header(MHD_Connection *connection, const char *name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// application/json, in any case, parameters such as "; charset=utf-8" allowed.
bool IsJson(const char *content_type)
{
    if (content_type == nullptr)
        return false;
    std::string type(content_type, std::strcspn(content_type, ";"));
    const size_t first = type.find_first_not_of(" \t");
    const size_t last = type.find_last_not_of(" \t");
    if (first == std::string::npos)
        return false;
    type = type.substr(first, last - first + 1);
    return strcasecmp(type.c_str(), "application/json") == 0;
}

bool AnnouncedTooLarge(MHD_Connection *connection)
{
    const char *length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length == nullptr)
        return false;
    char *end = nullptr;
    const unsigned long long bytes = std::strtoull(length, &end, 10);
    return end != length && bytes > kMaxBodyBytes;
}

std::string RoutesLine(const TAVO::ModuleHost &host)
{
    TAVO::Answer answer;
    answer.data = Json::Value(Json::arrayValue);
    for (const TAVO::Route &route : host.routes()) {
        Json::Value row(Json::objectValue);
        row["api"] = route.api;
        row["version"] = route.version;
        row["method"] = route.method;
        answer.data.append(row);
    }
    return TAVO::EncodeAnswer(answer);
}

} // namespace

struct HttpService::Endpoint {
    HttpService *service;
    bool tcp;
    std::string where;
    MHD_Daemon *daemon = nullptr;
};

// One request on its connection, all of it on the connection's thread.
struct HttpService::Exchange {
    std::string body;
    size_t discarded = 0; // bytes past the limit, when no length was announced
    bool admitted = false;
};

HttpService::HttpService(TAVO::ModuleHost &host, std::string token, unsigned threads)
    : host_(host), token_(std::move(token)), routes_line_(RoutesLine(host)), pool_(threads)
{
}

HttpService::~HttpService() { Stop(); }

bool HttpService::Start(std::vector<Listener> &listeners, std::string &error)
{
    // A thread per connection, so that a request runs where it was read
    // (every hand-over between threads costs a wake-up on the way in and
    // another on the way out). Turbo: a socket is read or written as soon
    // as there is something to do, before asking poll whether it is ready.
    // The inter-thread channel lets the listening thread be stopped.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                           MHD_USE_ITC | MHD_USE_TURBO;
    for (Listener &listener : listeners) {
        auto endpoint = std::make_unique<Endpoint>(Endpoint{this, listener.tcp, listener.where});
        endpoint->daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &HttpService::OnRequest, endpoint.get(),
            MHD_OPTION_LISTEN_SOCKET, listener.fd.Get(), MHD_OPTION_NOTIFY_COMPLETED,
            &HttpService::OnCompleted, endpoint.get(), MHD_OPTION_CONNECTION_TIMEOUT,
            kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_END);
        if (endpoint->daemon == nullptr) {
            error = "cannot serve on " + listener.where;
            return false;
        }
        listener.fd.Release(); // the daemon's now
        endpoints_.push_back(std::move(endpoint));
    }
    return true;
}

void HttpService::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        stopping_ = true;
    }
    for (const auto &endpoint : endpoints_) {
        const MHD_socket listening = MHD_quiesce_daemon(endpoint->daemon);
        if (listening != MHD_INVALID_SOCKET)
            close(listening);
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return in_flight_ == 0; });
        stopped_ = true;
    }
    for (const auto &endpoint : endpoints_)
        MHD_stop_daemon(endpoint->daemon);
    endpoints_.clear();
}

bool HttpService::Admit()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    ++in_flight_;
    return true;
}

void HttpService::Finished()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        --in_flight_;
    }
    idle_.notify_all();
}

MHD_Result HttpService::OnRequest(void *cls, MHD_Connection *connection, const char *url,
                                  const char *method, const char *, const char *upload_data,
                                  size_t *upload_data_size, void **con_cls)
{
    const auto *endpoint = static_cast<const Endpoint *>(cls);
    try {
        return endpoint->service->Handle(*endpoint, connection, url, method, upload_data,
                                         upload_data_size, con_cls);
    } catch (...) {
        return MHD_NO; // closes the connection: nothing may escape into the library
    }
}

void HttpService::OnCompleted(void *cls, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode)
{
    std::unique_ptr<Exchange> exchange(static_cast<Exchange *>(*con_cls));
    *con_cls = nullptr;
    if (exchange && exchange->admitted)
        static_cast<Endpoint *>(cls)->service->Finished();
}

MHD_Result HttpService::Handle(const Endpoint &endpoint, MHD_Connection *connection, const char *url,
                               const char *method, const char *upload_data,
                               size_t *upload_data_size, void **con_cls)
{
    auto *exchange = static_cast<Exchange *>(*con_cls);
    if (exchange == nullptr) {
        auto fresh = std::make_unique<Exchange>();
        exchange = fresh.get();
        *con_cls = fresh.release();
        return OnHeaders(endpoint, connection, url, method);
    }
    if (*upload_data_size == 0)
        return OnBodyEnd(connection, *exchange);
    const size_t size = *upload_data_size;
    *upload_data_size = 0;
    if (exchange->discarded == 0 && exchange->body.size() + size <= kMaxBodyBytes) {
        exchange->body.append(upload_data, size);
        return MHD_YES;
    }
    exchange->body.clear();
    exchange->discarded += size;
    return exchange->discarded <= kMaxDiscardBytes ? MHD_YES : MHD_NO;
}

MHD_Result HttpService::OnHeaders(const Endpoint &endpoint, MHD_Connection *connection,
                                  const char *url, const char *method)
{
    if (endpoint.tcp && !BearerMatches(Header(connection, MHD_HTTP_HEADER_AUTHORIZATION), token_))
        return Reject(connection, TAVO::kHostUnauthorized, "no valid bearer token from " + Peer(connection));
    if (std::strcmp(url, kApiPath) != 0)
        return Reject(connection, TAVO::kHostNoSuchPath, common::Printable(url, 64));
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0)
        return Send(connection, MHD_HTTP_OK, routes_line_);
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0)
        return Reject(connection, TAVO::kHostMethodNotAllowed, common::Printable(method, 64));
    if (!IsJson(Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE)))
        return Reject(connection, TAVO::kHostUnsupportedMediaType, "");
    if (AnnouncedTooLarge(connection))
        return Reject(connection, TAVO::kHostTooLarge, "larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    return MHD_YES;
}

MHD_Result HttpService::OnBodyEnd(MHD_Connection *connection, Exchange &exchange)
{
    if (exchange.discarded != 0)
        return Reject(connection, TAVO::kHostTooLarge, "larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    if (!Admit())
        return Reject(connection, TAVO::kHostStopping, "");
    exchange.admitted = true;
    // The connection is busy, not idle, while its request waits for a place
    // or runs: no timeout meanwhile. Setting it again afterwards, from none,
    // starts its clock afresh.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    TAVO::Answer answer;
    const std::string line = Run(exchange.body, answer);
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kConnectionTimeoutSeconds);
    return Send(connection, HttpStatus(answer), line);
}

// The answer line of a request body, run once the pool has a place for it.
std::string HttpService::Run(const std::string &body, TAVO::Answer &answer)
{
    try {
        pool_.Run([this, &body, &answer] { answer = host_.Dispatch(body); });
        return TAVO::EncodeAnswer(answer);
    } catch (...) {
        answer = TAVO::HostFailure(TAVO::kHostException, "host: cannot run the request");
        return TAVO::EncodeAnswer(answer);
    }
}

} // namespace tavo::http
