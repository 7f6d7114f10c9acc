// How an answer travels over HTTP: its status, and the whole response for
// the answers the service writes itself, before libmicrohttpd has a
// connection (screen.h).
#ifndef PLATFORM_WEBAPI_HTTP_ANSWER_H
#define PLATFORM_WEBAPI_HTTP_ANSWER_H

#include <tavo/webapi_host.h>

#include <string>
#include <utility>
#include <vector>

namespace tavo::http {

// The one place that turns an answer into an HTTP status: every answer the
// module gave, its own errors too, is a 200.
unsigned HttpStatus(const TAVO::Answer &answer);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The methods /api answers.
constexpr char kApiMethods[] = "GET, POST";

// What every response carries: the page runs no script or style but its
// own files, in no frame, and leaks no address it came from.
Headers SecurityHeaders();

// The headers an answer carries beside its status, in order: the security
// headers, the content type, no caching, and those its status calls for
// (WWW-Authenticate on 401, Allow: allow on 405, Retry-After: retry_after
// on 429 and 503).
Headers AnswerHeaders(unsigned status, const char *allow = kApiMethods, unsigned retry_after = 1);

// The headers of one of the page's files: the security headers, its type,
// its content coding when it has one (encoding, or null), its entity tag
// (one per coding), that a browser must ask again before reusing it, and
// that the answer depends on Accept-Encoding.
Headers PageHeaders(const char *type, const std::string &etag, const char *encoding);

// A whole HTTP/1.1 response carrying answer, closing the connection.
std::string RawResponse(const TAVO::Answer &answer, unsigned retry_after = 1);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_ANSWER_H
