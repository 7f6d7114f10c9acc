// The head of an HTTP/1.x request, read strictly.
//
// The service reads the head of a connection's first request itself, before
// libmicrohttpd sees any of it (screen.h), and holds every request to the
// framing rules here, so that a request whose body could be read two ways,
// or that libmicrohttpd would answer on its own, never reaches the library.
// Its syntax is RFC 9112's, with the leniency the library has too: a line may
// end in a bare LF, and empty lines before the request line are skipped.
#ifndef PLATFORM_WEBAPI_HTTP_HTTP_HEAD_H
#define PLATFORM_WEBAPI_HTTP_HTTP_HEAD_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::http {

// Far above any head the API's clients send (a browser's is 1–2 KiB).
constexpr size_t kMaxHeadBytes = 8 * 1024;

struct HeaderField {
    std::string_view name;
    std::string_view value; // without the whitespace around it
};

// What a head comes to: acceptable (code 0), or the host's error code to
// answer with. detail never carries a field's value, which may be a secret.
struct Verdict {
    int code = 0;
    std::string detail;

    bool ok() const { return code == 0; }
};

struct Head {
    std::string_view method;
    std::string_view target;
    std::string_view version; // "HTTP/1.0" or "HTTP/1.1"
    std::vector<HeaderField> fields;
    size_t length = 0; // bytes up to and including the empty line that ends it
};

enum class HeadStatus {
    kIncomplete, // no empty line yet, and still within kMaxHeadBytes
    kParsed,     // head holds the request's head; the framing is not yet checked
    kRefused,    // verdict says why
};

// Reads the head at the start of bytes (which may go on with a body, or with
// more requests). The views in head point into bytes.
HeadStatus ParseHead(std::string_view bytes, Head &head, Verdict &verdict);

// The framing rules every request is held to, whoever parsed it: at most one
// Content-Length, of digits only; Transfer-Encoding only as one "chunked",
// never beside a Content-Length and never in HTTP/1.0; at most one
// Authorization. http10: the request is HTTP/1.0.
Verdict CheckFraming(const std::vector<HeaderField> &fields, bool http10);

// The value of the first field named name (in any case), or nullptr.
const std::string_view *FindField(const std::vector<HeaderField> &fields, std::string_view name);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_HTTP_HEAD_H
