// Request heads made of hostile bytes, through the reader the service's
// connection screen peeks at every first request with.
//
// Beyond not crashing: a head is refused only with the documented codes; a
// head read whole ends at its empty line, within the size bound, and every
// part of it lies inside the bytes given; what it holds is what a reader of
// the same bytes, cut at the head's end, finds again; every proper prefix of
// a good head reads as incomplete, so that the screen never refuses a head
// that has only not arrived yet; and the framing verdict of any field list
// is one of the documented ones.
#include "http_head.h"

#include <tavo/webapi_host.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

namespace {

using namespace tavo::http;

bool Inside(std::string_view part, std::string_view bytes)
{
    return part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size();
}

bool Same(const Head &a, const Head &b)
{
    if (a.method != b.method || a.target != b.target || a.version != b.version ||
        a.length != b.length || a.fields.size() != b.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value)
            return false;
    }
    return true;
}

void CheckParsed(std::string_view bytes, const Head &head)
{
    FUZZ_CHECK(head.length > 0 && head.length <= bytes.size() && head.length <= kMaxHeadBytes);
    FUZZ_CHECK(bytes[head.length - 1] == '\n');
    FUZZ_CHECK(head.version == "HTTP/1.0" || head.version == "HTTP/1.1");
    FUZZ_CHECK(Inside(head.method, bytes) && Inside(head.target, bytes));
    for (const HeaderField &field : head.fields) {
        FUZZ_CHECK(Inside(field.name, bytes) && Inside(field.value, bytes) && !field.name.empty());
        FUZZ_CHECK(field.value.find_first_of(std::string_view("\r\n\0", 3)) ==
                   std::string_view::npos);
    }
    Head again;
    Verdict verdict;
    const std::string_view cut = bytes.substr(0, head.length);
    FUZZ_CHECK(ParseHead(cut, again, verdict) == HeadStatus::kParsed && Same(head, again));
    for (const size_t prefix : {head.length - 1, head.length / 2, size_t{1}}) {
        if (prefix < head.length)
            FUZZ_CHECK(ParseHead(cut.substr(0, prefix), again, verdict) == HeadStatus::kIncomplete);
    }
    const int code = CheckFraming(head.fields, head.version == "HTTP/1.0").code;
    FUZZ_CHECK(code == 0 || code == TAVO::kHostBadHttp || code == TAVO::kHostNotImplemented);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    Head head;
    Verdict verdict;
    switch (ParseHead(bytes, head, verdict)) {
    case HeadStatus::kIncomplete: FUZZ_CHECK(size <= kMaxHeadBytes); break;
    case HeadStatus::kRefused:
        FUZZ_CHECK(verdict.code == TAVO::kHostBadHttp || verdict.code == TAVO::kHostHeadTooLarge ||
                   verdict.code == TAVO::kHostHttpVersion);
        FUZZ_CHECK(!verdict.detail.empty());
        break;
    case HeadStatus::kParsed: CheckParsed(bytes, head); break;
    }
    return 0;
}
