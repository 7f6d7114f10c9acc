// Parameter texts made of hostile bytes, through the check the program's
// front makes before it writes them into an envelope as they are, and
// through the host's decoder of that envelope.
//
// A text the check lets in can never make the host read another envelope
// than the front's: the API, version and method stay the front's (the host
// takes the last of a name given twice, so a text that closed the params
// and went on could name its own), and the params are exactly what the
// host reads of the text alone. What the host refuses, the front hands to
// the host's own reading of the text.
#include "json_text.h"

#include <tavo/webapi_host.h>

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "fuzz_syslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (!tavo_json_is_object(text.data(), text.size(), 64))
        return 0;
    const std::string envelope =
        "{\"api\":\"Front.Api\",\"version\":1,\"method\":\"get\",\"params\":" + text + "}";
    TAVO::Request request;
    TAVO::Answer answer;
    const bool read = TAVO::ParseRequest(envelope, request, answer);
    fuzz::Logged().clear();
    if (!read)
        return 0;
    FUZZ_CHECK(request.api == "Front.Api" && request.version == 1 && request.method == "get");
    Json::Value alone;
    FUZZ_CHECK(TAVO::ParseParams(text, alone, answer));
    FUZZ_CHECK(request.params == alone);
    fuzz::Logged().clear();
    return 0;
}
