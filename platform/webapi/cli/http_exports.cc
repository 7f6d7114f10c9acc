// The entry points of libtavo-webapi-http.so (http_library.h).
#include "cli.h"
#include "http_library.h"

// Gives two C++ functions unmangled, exported names that dlsym can find; both take pointers, which
// are dereferenced unchecked and so must not be null.
#define TAVO_HTTP_EXPORT extern "C" __attribute__((visibility("default")))

TAVO_HTTP_EXPORT int tavo_webapi_http_serve(const std::vector<std::string> *args)
{
    return tavo_webapi::RunServe(*args);
}

TAVO_HTTP_EXPORT int tavo_webapi_http_socket_call(const std::string *socket_path, const TAVO::Request *request)
{
    return tavo_webapi::CallOverSocket(*socket_path, *request);
}
