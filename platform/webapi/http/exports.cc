// The entry points of libtavo-webapi-http.so (http.h).
#include "http.h"

#define TAVO_HTTP_EXPORT extern "C" __attribute__((visibility("default")))

TAVO_HTTP_EXPORT int tavo_http_ServeCommandLine(const std::vector<std::string> *args)
{
    return tavo::http::ServeCommandLine(*args);
}
