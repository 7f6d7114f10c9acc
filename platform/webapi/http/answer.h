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

// The headers an answer carries beside its status, as (name, value) pairs
// in order: the content type, no caching, and those its status calls for
// (WWW-Authenticate on 401, Allow on 405, Retry-After on 503).
std::vector<std::pair<std::string, std::string>> AnswerHeaders(unsigned status);

// A whole HTTP/1.1 response carrying answer, closing the connection.
std::string RawResponse(const TAVO::Answer &answer);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_ANSWER_H
