// The HTTP side of tavo-webapi — serving, and calling a running service —
// lives in a library of its own, libtavo-webapi-http.so, that the program
// loads only for the commands that speak HTTP: an in-process call then does
// not load libmicrohttpd, libcurl and the TLS libraries behind them, which
// would cost it several times the request itself.
#ifndef PLATFORM_WEBAPI_CLI_HTTP_LIBRARY_H
#define PLATFORM_WEBAPI_CLI_HTTP_LIBRARY_H

#include <tavo/webapi_host.h>

#include <string>
#include <vector>

constexpr char kHttpLibrary[] = "libtavo-webapi-http.so";

// What the library exports, looked up by these names.
extern "C" {
using TavoWebapiServeFn = int (*)(const std::vector<std::string> *args);
using TavoWebapiSocketCallFn = int (*)(const std::string *socket_path, const TAVO::Request *request);
}
constexpr char kServeSymbol[] = "tavo_webapi_http_serve";
constexpr char kSocketCallSymbol[] = "tavo_webapi_http_socket_call";

#endif // PLATFORM_WEBAPI_CLI_HTTP_LIBRARY_H
