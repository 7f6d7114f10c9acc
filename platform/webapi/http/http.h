// libtavo-webapi-http.so: the HTTP service of tavo-webapi serve. The
// commands load it only for serve, so that an in-process call does not load
// libmicrohttpd and the TLS libraries behind it, which would cost it several
// times the request itself.
//
// The library implements tavo::http::NAME and exports it as the C symbol
// "tavo_http_NAME"; the commands reach it through cli/http_loader.cc.
#ifndef PLATFORM_WEBAPI_HTTP_HTTP_H
#define PLATFORM_WEBAPI_HTTP_HTTP_H

#include <string>
#include <vector>

constexpr char kHttpLibrary[] = "libtavo-webapi-http.so";
// Its folder under the program's root (the build tree, or the appliance's
// /usr): out of the linker's search path, since nothing but serve loads it.
constexpr char kHttpLibraryFolder[] = "lib/tavo-webapi";

#define TAVO_HTTP_SYMBOL(name) "tavo_http_" #name

namespace tavo::http {

// tavo-webapi serve with its arguments; the program's exit status.
int ServeCommandLine(const std::vector<std::string> &args);

} // namespace tavo::http

// The exported forms: C linkage, so that the names are plain.
extern "C" {
int tavo_http_ServeCommandLine(const std::vector<std::string> *args);
}

#endif // PLATFORM_WEBAPI_HTTP_HTTP_H
