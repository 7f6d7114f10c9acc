// The bearer token that TCP listeners require.
#ifndef PLATFORM_WEBAPI_HTTP_AUTH_H
#define PLATFORM_WEBAPI_HTTP_AUTH_H

#include <string>

namespace tavo::http {

// What a token file holds: one token of kMinTokenChars to kMaxTokenChars
// visible ASCII characters without spaces, optionally followed by one
// newline.
constexpr size_t kMinTokenChars = 16;
constexpr size_t kMaxTokenChars = 4096;

// The token is the file's content less one trailing newline. It is an error,
// and the service must not start, when the file is anything but a regular
// file (it is opened without waiting: a FIFO or a device never holds up the
// start), when others than its owner can write it, or when its content is
// not one token as above. warning is set (else cleared) when others than the
// owner can read it.
bool ReadTokenFile(const std::string &path, std::string &token, std::string &warning,
                   std::string &error);

// Whether an Authorization header value ("Bearer <token>", the scheme in any
// case) carries token. The comparison takes the same time wherever the
// first difference lies, so its duration tells nothing about the token.
bool BearerMatches(const char *authorization, const std::string &token);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_AUTH_H
