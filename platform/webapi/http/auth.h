// The bearer token that TCP listeners require.
#ifndef PLATFORM_WEBAPI_HTTP_AUTH_H
#define PLATFORM_WEBAPI_HTTP_AUTH_H

#include <string>

namespace tavo::http {

// The token is the file's content less one trailing newline. An unreadable
// or empty file, or one with characters a bearer token cannot carry, is an
// error: the service must not start without a usable token.
bool ReadTokenFile(const std::string &path, std::string &token, std::string &error);

// Whether an Authorization header value ("Bearer <token>", the scheme in any
// case) carries token. The comparison takes the same time wherever the
// first difference lies, so its duration tells nothing about the token.
bool BearerMatches(const char *authorization, const std::string &token);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_AUTH_H
