/*
 * Maps an answer to its HTTP status and builds the headers and, where needed, the full response
 * text. RawResponse ties the parts together: the status from HttpStatus decides which headers
 * AnswerHeaders adds, and the encoded answer becomes the body. Answers and page files start from
 * the same security headers but differ in caching. Nothing here keeps state or sends anything.
 */
#include "answer.h"

#include <microhttpd.h>

namespace tavo::http {

unsigned HttpStatus(const TAVO::Answer &answer)
{
    // This test comes first so that a module's own error code is never looked up among the host's
    // codes below.
    if (!answer.host_failure())
        return MHD_HTTP_OK;
    switch (answer.error_code) {
    case TAVO::kHostBadJson:
    case TAVO::kHostBadRequest:
    case TAVO::kHostBadBatch:
    case TAVO::kHostBadHttp: return MHD_HTTP_BAD_REQUEST;
    case TAVO::kHostUnauthorized: return MHD_HTTP_UNAUTHORIZED;
    case TAVO::kHostForbidden: return MHD_HTTP_FORBIDDEN;
    case TAVO::kHostThrottled: return MHD_HTTP_TOO_MANY_REQUESTS;
    case TAVO::kHostNoApi:
    case TAVO::kHostNoVersion:
    case TAVO::kHostNoMethod:
    case TAVO::kHostNoSuchPath: return MHD_HTTP_NOT_FOUND;
    case TAVO::kHostMethodNotAllowed: return MHD_HTTP_METHOD_NOT_ALLOWED;
    case TAVO::kHostRequestTimeout: return MHD_HTTP_REQUEST_TIMEOUT;
    case TAVO::kHostTooLarge: return MHD_HTTP_CONTENT_TOO_LARGE;
    case TAVO::kHostUnsupportedMediaType: return MHD_HTTP_UNSUPPORTED_MEDIA_TYPE;
    case TAVO::kHostHeadTooLarge: return MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
    case TAVO::kHostNotImplemented: return MHD_HTTP_NOT_IMPLEMENTED;
    case TAVO::kHostStopping:
    case TAVO::kHostBusy: return MHD_HTTP_SERVICE_UNAVAILABLE;
    case TAVO::kHostHttpVersion: return MHD_HTTP_HTTP_VERSION_NOT_SUPPORTED;
    // Failures on the host's or module's side end here, such as a module that threw or did not
    // answer, and so does any host code added without a case of its own.
    default: return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
}

Headers SecurityHeaders()
{
    return {
        {MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY, "default-src 'self'; frame-ancestors 'none'"},
        {MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
}

Headers AnswerHeaders(unsigned status, const char *allow, unsigned retry_after)
{
    Headers headers = SecurityHeaders();
    headers.emplace_back(MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (status == MHD_HTTP_UNAUTHORIZED)
        headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    // Only a 405 reads allow, and it must not be null then, since a string is made from it.
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        headers.emplace_back(MHD_HTTP_HEADER_ALLOW, allow);
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE || status == MHD_HTTP_TOO_MANY_REQUESTS)
        headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(retry_after));
    return headers;
}

Headers PageHeaders(const char *type, const std::string &etag, const char *encoding)
{
    Headers headers = SecurityHeaders();
    headers.emplace_back(MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (encoding != nullptr)
        headers.emplace_back(MHD_HTTP_HEADER_CONTENT_ENCODING, encoding);
    headers.emplace_back(MHD_HTTP_HEADER_ETAG, etag);
    headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    // Sent for the uncoded file too: otherwise a cache could hand a stored copy in one coding to a
    // client that asked for another.
    headers.emplace_back(MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    return headers;
}

std::string RawResponse(const TAVO::Answer &answer, unsigned retry_after)
{
    const unsigned status = HttpStatus(answer);
    // The body is built before the head because Content-Length must count it exactly, newline
    // included. A success with null data encodes to 28 characters, so the header says 29.
    const std::string body = TAVO::EncodeAnswer(answer) + "\n";
    std::string response =
        "HTTP/1.1 " + std::to_string(status) + " " + MHD_get_reason_phrase_for(status) + "\r\n";
    for (const auto &header : AnswerHeaders(status, kApiMethods, retry_after))
        response += header.first + ": " + header.second + "\r\n";
    // The empty line made by the second line break ends the head; a header added after this point
    // would be read as body.
    response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return response + body;
}

} // namespace tavo::http
