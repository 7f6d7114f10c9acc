// tavo-webapi call --socket: the request to a running service, over HTTP on
// its Unix socket.
#include "http.h"

#include "cli.h"

#include <curl/curl.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace tavo::http {
namespace {

using cli::ExitCodeFor;
using cli::kExitFailure;

// Answers are small; this only bounds what a misbehaving peer can make us hold.
constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr long kConnectTimeoutSeconds = 10;

struct EasyCloser {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct ListCloser {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

size_t Collect(char *data, size_t size, size_t count, void *user)
{
    auto *body = static_cast<std::string *>(user);
    const size_t bytes = size * count;
    if (body->size() + bytes > kMaxAnswerBytes)
        return 0; // ends the transfer with an error
    body->append(data, bytes);
    return bytes;
}

std::string Envelope(const TAVO::Request &request)
{
    Json::Value envelope(Json::objectValue);
    envelope["api"] = request.api;
    envelope["version"] = request.version;
    envelope["method"] = request.method;
    envelope["params"] = request.params;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, envelope);
}

int Failure(const std::string &message)
{
    std::cerr << "tavo-webapi call: " << message << std::endl;
    return kExitFailure;
}

// The answer line's error_code and, for the host's failures, its text.
bool ReadAnswer(const std::string &line, int &error_code, std::string &error)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value answer;
    if (!reader->parse(line.data(), line.data() + line.size(), &answer, nullptr) ||
        !answer.isObject())
        return false;
    const Json::Value &code = answer["error_code"];
    if (!code.isInt())
        return false;
    error_code = code.asInt();
    error = answer["error"].isString() ? answer["error"].asString() : "";
    return true;
}

bool Post(const std::string &socket_path, const std::string &envelope, long &status,
          std::string &body, std::string &error)
{
    const std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
    std::unique_ptr<curl_slist, ListCloser> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!easy || !headers) {
        error = "cannot set up the HTTP client";
        return false;
    }
    CURL *e = easy.get();
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
    // The host part names no machine: the socket is the only way out.
    curl_easy_setopt(e, CURLOPT_URL, "http://localhost/api");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, envelope.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
        // curl's own detailed text speaks of a host and port 80, which
        // there is not: its short text and the system's reason say it right.
        long os_errno = 0;
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
        error = "cannot reach the service at " + socket_path + ": " + curl_easy_strerror(rc) +
                (os_errno != 0 ? std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")"
                               : "");
        return false;
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return true;
}

struct CurlGlobal {
    CurlGlobal() : ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    ~CurlGlobal()
    {
        if (ok)
            curl_global_cleanup();
    }
    bool ok;
};

} // namespace

int SocketCall(const std::string &socket_path, const TAVO::Request &request)
{
    const CurlGlobal global;
    if (!global.ok)
        return Failure("cannot set up the HTTP client");
    long status = 0;
    std::string body;
    std::string error;
    if (!Post(socket_path, Envelope(request), status, body, error))
        return Failure(error);
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    int error_code = 0;
    if (body.find('\n') != std::string::npos || !ReadAnswer(body, error_code, error))
        return Failure("the service answered HTTP " + std::to_string(status) +
                       " without an answer line");
    std::cout << body << '\n' << std::flush;
    if (!std::cout)
        return kExitFailure;
    // As in-process, where the host's log line reaches standard error.
    if (error_code < 0)
        std::cerr << "tavo-webapi call: " << error << std::endl;
    return ExitCodeFor(error_code);
}

} // namespace tavo::http
