#include "http_service.h"

#include "answer.h"
#include "auth.h"
#include "http_head.h"
#include "webapi/address.h"

#include "common/failure.h"
#include "common/printable.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

namespace tavo::http {
namespace {

constexpr char kApiPath[] = "/api";
// Far above any request of the web API; a larger body is refused unread
// when its length is announced, and read to its end and thrown away when
// it is chunked, so that the refusal can be answered (the screen's request
// timeout bounds how long that may take).
constexpr size_t kMaxBodyBytes = 64 * 1024;
// Between reads and writes of a request in progress; the screen's request
// timeout bounds the wait for a request, this the rest.
constexpr unsigned kConnectionTimeoutSeconds = 30;
constexpr unsigned kDaemonConnectionLimit = 4096;

// HTTPS answers tell the browser to come back over HTTPS alone, for a year;
// a browser heeds it only from a connection whose certificate it trusted.
constexpr char kStrictTransport[] = "max-age=31536000";

// headers and, over TLS, Strict-Transport-Security on response.
void AddHeaders(MHD_Connection *connection, MHD_Response *response, const Headers &headers)
{
    for (const auto &header : headers)
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    if (MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION) != nullptr)
        MHD_add_response_header(response, MHD_HTTP_HEADER_STRICT_TRANSPORT_SECURITY,
                                kStrictTransport);
}

// Every answer is a line of JSON. One sent before the request's body was
// read closes the connection: the client may still be sending it.
MHD_Result Send(MHD_Connection *connection, unsigned status, const std::string &line,
                bool close = false, const char *allow = kApiMethods, unsigned retry_after = 1)
{
    const std::string body = line + "\n";
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    AddHeaders(connection, response, AnswerHeaders(status, allow, retry_after));
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Reject(MHD_Connection *connection, int code, const std::string &detail)
{
    const TAVO::Answer answer = TAVO::HostFailure(code, detail);
    return Send(connection, HttpStatus(answer), TAVO::EncodeAnswer(answer), true);
}

// The path stays as sent: the page's files decode it themselves, once, and
// refuse what an encoding could smuggle past a check on the decoded text.
size_t KeepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }

int CollectField(void *cls, MHD_ValueKind, const char *name, const char *value)
{
    static_cast<std::vector<HeaderField> *>(cls)->push_back({name, value != nullptr ? value : ""});
    return MHD_YES;
}

// The framing rules, for the requests that libmicrohttpd read alone (those
// after the first on a connection); the screen has held the first to them.
Verdict Framing(MHD_Connection *connection, const char *version)
{
    std::vector<HeaderField> fields;
    MHD_get_connection_values(connection, MHD_HEADER_KIND,
                              reinterpret_cast<MHD_KeyValueIterator>(&CollectField), &fields);
    return CheckFraming(fields, std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0);
}

// The Unix socket peer's user, as the kernel tells it.
std::string PeerUser(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (info == nullptr ||
        getsockopt(info->connect_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return "uid ?";
    return "uid " + std::to_string(credentials.uid);
}

std::string Peer(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
        return "?";
    const sockaddr *address = info->client_addr;
    const socklen_t length =
        address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return net::Describe(address, length);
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

} // namespace

struct HttpService::Endpoint {
    HttpService *service;
    bool tcp;
    bool tls;
    std::string where;
    MHD_Daemon *daemon = nullptr;
};

// One request on its connection, all of it on the connection's thread.
struct HttpService::Exchange {
    TAVO::Caller caller;
    std::string body;
    size_t discarded = 0; // bytes past the limit, when no length was announced
    bool admitted = false;
    bool deferred = false; // a GET or HEAD, looked at once its empty body is read
};

HttpService::HttpService(TAVO::ModuleHost &host, const ServiceSettings &settings)
    : host_(host), secrets_(*settings.secrets),
      files_(settings.files != nullptr && settings.files->enabled() ? settings.files : nullptr),
      gate_(settings.threads), screen_(settings.limits, secrets_, throttle_, files_ != nullptr)
{
}

HttpService::~HttpService() { Stop(); }

// A thread per connection, so that a request runs where it was read (every
// hand-over between threads costs a wake-up on the way in and another on
// the way out). Turbo: a socket is read or written as soon as there is
// something to do, before asking poll whether it is ready. No listening
// socket: the screen accepts, and hands connections over through the
// inter-thread channel. The daemon's own connection limit is above the
// screen's, which it must never preempt.
MHD_Daemon *HttpService::StartDaemon(Endpoint &endpoint)
{
    const bool tls = endpoint.tls && secrets_.Tls();
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                           MHD_USE_POLL | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET |
                           (tls ? MHD_USE_TLS : 0);
    // Without TLS the TLS options end the list early. The certificate is
    // asked for each new session, so that a reload serves the next ones.
    const MHD_OptionItem end = {MHD_OPTION_END, 0, nullptr};
    MHD_OptionItem options[] = {
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpService::OnCompleted),
         &endpoint},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ConnectionScreen::OnConnection),
         &screen_},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&KeepEscapes), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, kDaemonConnectionLimit, nullptr},
        !tls ? end
             : MHD_OptionItem{MHD_OPTION_HTTPS_CERT_CALLBACK, 0,
                              reinterpret_cast<void *>(&Secrets::Certificate)},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities)},
        end,
    };
    return MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpService::OnRequest, &endpoint,
                            MHD_OPTION_ARRAY, options, MHD_OPTION_END);
}

bool HttpService::Start(std::vector<Listener> &listeners, std::string &error)
{
    std::vector<ConnectionScreen::Door> doors;
    for (Listener &listener : listeners) {
        auto endpoint =
            std::make_unique<Endpoint>(Endpoint{this, listener.tcp, listener.tls, listener.where});
        endpoint->daemon = StartDaemon(*endpoint);
        if (endpoint->daemon == nullptr)
            return common::Fail(error, "cannot serve on " + listener.where);
        doors.push_back(ConnectionScreen::Door{std::move(listener.fd), listener.tcp, listener.tls,
                                               listener.where, endpoint->daemon});
        endpoints_.push_back(std::move(endpoint));
    }
    return screen_.Start(std::move(doors), error);
}

void HttpService::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        stopping_ = true;
    }
    screen_.Stop();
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
                                  const char *method, const char *version, const char *upload_data,
                                  size_t *upload_data_size, void **con_cls)
{
    const auto *endpoint = static_cast<const Endpoint *>(cls);
    try {
        return endpoint->service->Handle(*endpoint, connection, url, method, version, upload_data,
                                         upload_data_size, con_cls);
    } catch (...) {
        return MHD_NO; // closes the connection: nothing may escape into the library
    }
}

void HttpService::OnCompleted(void *cls, MHD_Connection *connection, void **con_cls,
                              MHD_RequestTerminationCode)
{
    std::unique_ptr<Exchange> exchange(static_cast<Exchange *>(*con_cls));
    *con_cls = nullptr;
    HttpService *service = static_cast<Endpoint *>(cls)->service;
    service->screen_.SetRunning(connection, false);
    if (exchange && exchange->admitted)
        service->Finished();
}

MHD_Result HttpService::Handle(const Endpoint &endpoint, MHD_Connection *connection,
                               const char *url, const char *method, const char *version,
                               const char *upload_data, size_t *upload_data_size, void **con_cls)
{
    auto *exchange = static_cast<Exchange *>(*con_cls);
    if (exchange == nullptr) {
        auto fresh = std::make_unique<Exchange>();
        exchange = fresh.get();
        *con_cls = fresh.release();
        // An answer queued before the body is read closes the connection:
        // a GET or HEAD is answered on the next call, so it stays open.
        exchange->deferred = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                             std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        return exchange->deferred
                   ? MHD_YES
                   : OnHeaders(endpoint, connection, *exchange, url, method, version);
    }
    if (*upload_data_size == 0)
        return exchange->deferred ? OnHeaders(endpoint, connection, *exchange, url, method, version)
                                  : OnBodyEnd(connection, *exchange);
    const size_t size = *upload_data_size;
    *upload_data_size = 0;
    if (exchange->discarded == 0 && exchange->body.size() + size <= kMaxBodyBytes) {
        exchange->body.append(upload_data, size);
        return MHD_YES;
    }
    exchange->body.clear();
    exchange->discarded += size;
    return MHD_YES;
}

MHD_Result HttpService::OnHeaders(const Endpoint &endpoint, MHD_Connection *connection,
                                  Exchange &exchange, const char *url, const char *method,
                                  const char *version)
{
    const Verdict framing = Framing(connection, version);
    if (!framing.ok())
        return Reject(connection, framing.code,
                      framing.detail + " (" + (endpoint.tcp ? Peer(connection) : endpoint.where) +
                          ")");
    const bool api = std::strcmp(url, kApiPath) == 0;
    if (!api && files_ != nullptr) // the page is public: its files carry no secret
        return ServeFile(connection, url, method);
    MHD_Result refused = MHD_NO;
    if (!Authorize(endpoint, connection, exchange, refused))
        return refused;
    if (!api)
        return Reject(connection, TAVO::kHostNoSuchPath, common::Printable(url, 64));
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0)
        return Send(connection, MHD_HTTP_OK,
                    RoutesLine(exchange.caller.read_only ? Role::kReadOnly : Role::kFull));
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0)
        return Reject(connection, TAVO::kHostMethodNotAllowed, common::Printable(method, 64));
    if (!IsJson(Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE)))
        return Reject(connection, TAVO::kHostUnsupportedMediaType, "");
    if (AnnouncedTooLarge(connection))
        return Reject(connection, TAVO::kHostTooLarge,
                      "larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    return MHD_YES;
}

// Who asks: on TCP the role its token gives (a throttled address or a wrong
// token refused, with refused the answer queued), on the Unix socket the
// peer's user.
bool HttpService::Authorize(const Endpoint &endpoint, MHD_Connection *connection,
                            Exchange &exchange, MHD_Result &refused)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!endpoint.tcp) {
        exchange.caller.who = PeerUser(connection);
        exchange.caller.from = endpoint.where;
        return true;
    }
    const std::string address =
        info != nullptr && info->client_addr != nullptr ? net::AddressText(info->client_addr) : "?";
    if (const unsigned wait = throttle_.Wait(address)) {
        const TAVO::Answer answer =
            TAVO::UnloggedHostFailure(TAVO::kHostThrottled, ThrottledDetail(address, wait));
        refused = Send(connection, HttpStatus(answer), TAVO::EncodeAnswer(answer), true,
                       kApiMethods, wait);
        return false;
    }
    const Role role = secrets_.Match(Header(connection, MHD_HTTP_HEADER_AUTHORIZATION));
    if (role == Role::kNone) {
        throttle_.Failed(address);
        refused = Reject(connection, TAVO::kHostUnauthorized,
                         "no valid bearer token from " + Peer(connection));
        return false;
    }
    throttle_.Succeeded(address);
    exchange.caller.who = RoleName(role);
    exchange.caller.from = Peer(connection);
    exchange.caller.read_only = role == Role::kReadOnly;
    return true;
}

// GET /api: the routes, each saying whether the read-only role may call it,
// and the caller's role.
std::string HttpService::RoutesLine(Role role) const
{
    TAVO::Answer answer;
    answer.data = Json::Value(Json::arrayValue);
    for (const TAVO::Route &route : host_.routes()) {
        Json::Value row(Json::objectValue);
        row["api"] = route.api;
        row["method"] = route.method;
        row["version"] = route.version;
        row["read_only"] = host_.ReadOnly(route.api, route.method);
        answer.data.append(row);
    }
    std::string line = TAVO::EncodeAnswer(answer);
    line.pop_back(); // the closing brace: the role follows the data
    return line + ",\"role\":\"" + RoleName(role) + "\"}";
}

MHD_Result HttpService::ServeFile(MHD_Connection *connection, const char *url, const char *method)
{
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        const TAVO::Answer answer =
            TAVO::HostFailure(TAVO::kHostMethodNotAllowed, common::Printable(method, 64));
        return Send(connection, HttpStatus(answer), TAVO::EncodeAnswer(answer), true, "GET, HEAD");
    }
    StaticFiles::File file;
    const char *accept_encoding = Header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    const bool gzip = accept_encoding != nullptr && StaticFiles::AcceptsGzip(accept_encoding);
    if (!files_->Find(url, gzip, file))
        return Reject(connection, TAVO::kHostNoSuchPath, common::Printable(url, 64));
    const char *if_none_match = Header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
    const bool unchanged =
        if_none_match != nullptr && StaticFiles::Matches(if_none_match, file.etag);
    MHD_Response *response =
        unchanged ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                  : MHD_create_response_from_fd64(file.size, file.fd.Get());
    if (response == nullptr)
        return MHD_NO;
    if (!unchanged)
        file.fd.Release(); // the response's now
    AddHeaders(connection, response, PageHeaders(file.type, file.etag, file.encoding));
    const MHD_Result queued =
        MHD_queue_response(connection, unchanged ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result HttpService::OnBodyEnd(MHD_Connection *connection, Exchange &exchange)
{
    if (exchange.discarded != 0)
        return Reject(connection, TAVO::kHostTooLarge,
                      "larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    if (!Admit())
        return Reject(connection, TAVO::kHostStopping, "");
    exchange.admitted = true;
    screen_.SetRunning(connection, true);
    // The connection is busy, not idle, while its request waits for a place
    // or runs: no timeout meanwhile. Setting it again afterwards, from none,
    // starts its clock afresh.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    unsigned status = 0;
    std::string line;
    if (!Run(connection, exchange, status, line))
        return MHD_NO; // the peer left while its request waited its turn: closed, unrun
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kConnectionTimeoutSeconds);
    return Send(connection, status, line);
}

// The reads of a batch on the places of the gate free beside the one the
// batch holds, a thread each: never more requests at once than the gate
// allows, and no place that a waiting request could have.
void HttpService::Spread(size_t count, const std::function<void(size_t)> &job)
{
    std::atomic<size_t> next{0};
    const auto work = [&next, count, &job] {
        for (size_t k = next++; k < count; k = next++)
            job(k);
    };
    const unsigned taken = gate_.TakeFree(static_cast<unsigned>(std::min<size_t>(count - 1, 64)));
    std::vector<std::thread> helpers;
    try {
        while (helpers.size() < taken)
            helpers.emplace_back(work);
    } catch (const std::exception &) {
        // Fewer threads than places: this one does the rest.
    }
    gate_.GiveBack(taken - static_cast<unsigned>(helpers.size()));
    work();
    for (std::thread &helper : helpers)
        helper.join();
    gate_.GiveBack(static_cast<unsigned>(helpers.size()));
}

// The answer line of a request body, and its HTTP status, run once the
// gate lets it through for it; false when its peer left first. A batch
// holds one place of the gate, and its reads take more where they are
// free (Spread); its answer is a 200 unless it was refused whole.
bool HttpService::Run(MHD_Connection *connection, const Exchange &exchange, unsigned &status,
                      std::string &line)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const bool batch = TAVO::IsBatch(exchange.body);
    TAVO::Answer answer;
    std::vector<TAVO::Answer> answers;
    try {
        if (!gate_.Run(
                [this, &exchange, batch, &answer, &answers] {
                    if (!batch)
                        answer = host_.Dispatch(exchange.body, exchange.caller);
                    else if (host_.DispatchBatch(
                                 exchange.body, exchange.caller, answers, answer,
                                 [this](size_t count, const std::function<void(size_t)> &job) {
                                     Spread(count, job);
                                 }))
                        answer = TAVO::Answer{};
                },
                info != nullptr ? info->connect_fd : -1))
            return false;
    } catch (...) {
        answer = TAVO::HostFailure(TAVO::kHostException, "host: cannot run the request");
        answers.clear();
    }
    status = HttpStatus(answer);
    line =
        batch && !answer.host_failure() ? TAVO::EncodeAnswers(answers) : TAVO::EncodeAnswer(answer);
    return true;
}

} // namespace tavo::http
