// Parameter texts made of hostile bytes, through the host's reader of
// PARAMS_JSON and the request tavo-webapi call --socket makes of them.
//
// Parameters the reader takes reach the service as exactly those: the
// envelope of the request reads back as the call's API, version and method
// with the params read, whatever the text held.
#include "socket_call.h"

#include <tavo/webapi_host.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "fuzz_syslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    TAVO::Request request;
    request.api = "Front.Api";
    request.method = "get";
    request.version = 7;
    TAVO::Answer answer;
    const bool read = TAVO::ParseParams(text, request.params, answer);
    fuzz::Logged().clear();
    if (!read)
        return 0;
    const std::string sent = tavo::cli::MakeRequest(request);
    const size_t body = sent.find("\r\n\r\n");
    FUZZ_CHECK(body != std::string::npos);
    TAVO::Request received;
    FUZZ_CHECK(TAVO::ParseRequest(sent.substr(body + 4), received, answer));
    FUZZ_CHECK(received.api == "Front.Api" && received.version == 7 && received.method == "get");
    FUZZ_CHECK(received.params == request.params);
    fuzz::Logged().clear();
    return 0;
}
