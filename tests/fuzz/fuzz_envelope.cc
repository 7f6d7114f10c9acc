// Request envelopes and parameter texts made of hostile bytes, through the
// host's decoders, its answer encoder and a host without modules.
//
// Beyond not crashing: decoding either yields a request whose fields are
// those of the JSON object, or a host failure of the documented kind, logged
// once; the two decoders agree on what is JSON; every answer line is one
// line of plain ASCII that the host's own reader takes back with the same
// content; and a host without modules answers every envelope with a host
// failure, the decoder's own one or "no such API". A batch (the same bytes
// read as one) is refused whole with a failure of the documented kind, or
// has 1 to kMaxBatch elements, each answered as it would be alone, one
// audit line for each update, and its answers' line is a JSON array of
// their lines, the same whatever order its reads run in.
#include <tavo/webapi_host.h>

#include <json/value.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_syslog.h"

namespace {

// Strictly well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool ValidUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra;
        unsigned min;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, min = 0x80, cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, min = 0x800, cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, min = 0x10000, cp = c & 0x07u;
        } else {
            return false;
        }
        if (s.size() - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// jsoncpp's writer, asked for plain ASCII, turns text that is not UTF-8 into
// replacement characters; only well-formed text can come back unchanged.
bool AllValidUtf8(const Json::Value &value)
{
    switch (value.type()) {
    case Json::stringValue: return ValidUtf8(value.asString());
    case Json::arrayValue:
        for (const auto &item : value) {
            if (!AllValidUtf8(item))
                return false;
        }
        return true;
    case Json::objectValue:
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!ValidUtf8(it.name()) || !AllValidUtf8(*it))
                return false;
        }
        return true;
    default: return true;
    }
}

// The lines logged to the audit trail (authpriv), the others counted apart.
size_t AuditLines()
{
    size_t count = 0;
    for (const auto &[priority, text] : fuzz::Logged())
        count += (priority & LOG_FACMASK) == LOG_AUTHPRIV ? 1 : 0;
    return count;
}

// A host failure: of the code expected, with a text, and that text logged
// once at LOG_ERR, whole, as one line: a request must not be able to cut a
// log line short or forge one of its own. An audit line beside it is held
// to one printable line too.
void CheckHostFailure(const TAVO::Answer &answer, int code)
{
    FUZZ_CHECK(answer.error_code == code);
    FUZZ_CHECK(answer.host_failure());
    FUZZ_CHECK(answer.data.isNull());
    FUZZ_CHECK(!answer.error.empty());
    std::vector<std::string> failures;
    for (const auto &[priority, text] : fuzz::Logged()) {
        for (const char c : text)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        if ((priority & LOG_FACMASK) == LOG_AUTHPRIV)
            continue;
        FUZZ_CHECK(priority == LOG_ERR);
        failures.push_back(text);
    }
    FUZZ_CHECK(failures.size() == 1);
    FUZZ_CHECK(failures.front() == answer.error);
}

void CheckLine(const TAVO::Answer &answer)
{
    const std::string line = TAVO::EncodeAnswer(answer);
    const std::string head = "{\"error_code\":" + std::to_string(answer.error_code) + ",\"data\":";
    FUZZ_CHECK(line.compare(0, head.size(), head) == 0);
    for (const char c : line) {
        const unsigned char byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte < 0x80);
    }

    Json::Value back;
    TAVO::Answer refused;
    FUZZ_CHECK(TAVO::ParseParams(line, back, refused));
    FUZZ_CHECK(back["error_code"] == Json::Value(answer.error_code));
    if (answer.host_failure()) {
        FUZZ_CHECK(back.size() == 3);
        FUZZ_CHECK(back["data"].isNull());
        FUZZ_CHECK(back["error"].isString());
        if (ValidUtf8(answer.error))
            FUZZ_CHECK(back["error"].asString() == answer.error);
    } else {
        FUZZ_CHECK(back.size() == 2);
        if (AllValidUtf8(answer.data))
            FUZZ_CHECK(back["data"] == answer.data);
    }
}

TAVO::ModuleHost &EmptyHost()
{
    static TAVO::ModuleHost host;
    return host;
}

} // namespace

// The text as a batch, through the decoder and a host without modules;
// is_json: whether the other decoders took it as JSON.
void CheckBatch(const std::string &text, bool is_json)
{
    fuzz::Logged().clear();
    std::vector<TAVO::BatchElement> elements;
    TAVO::Answer refused;
    if (!TAVO::ParseBatch(text, elements, refused)) {
        FUZZ_CHECK(refused.error_code == TAVO::kHostBadJson ||
                   refused.error_code == TAVO::kHostBadRequest ||
                   refused.error_code == TAVO::kHostBadBatch);
        FUZZ_CHECK((refused.error_code == TAVO::kHostBadJson) == !is_json);
        CheckHostFailure(refused, refused.error_code);
        CheckLine(refused);
        return;
    }
    FUZZ_CHECK(is_json && TAVO::IsBatch(text));
    FUZZ_CHECK(!elements.empty() && elements.size() <= TAVO::kMaxBatch);
    size_t updates = 0;
    size_t malformed = 0;
    for (const TAVO::BatchElement &element : elements) {
        if (element.failure.host_failure()) {
            FUZZ_CHECK(element.failure.error_code == TAVO::kHostBadRequest);
            ++malformed;
        } else {
            FUZZ_CHECK(element.request.params.isObject());
            updates += element.request.method == "get" ? 0 : 1;
        }
    }
    FUZZ_CHECK(fuzz::Logged().size() == malformed);

    fuzz::Logged().clear();
    std::vector<TAVO::Answer> answers;
    FUZZ_CHECK(EmptyHost().DispatchBatch(text, TAVO::Caller::Local("fuzz"), answers, refused));
    FUZZ_CHECK(answers.size() == elements.size());
    FUZZ_CHECK(AuditLines() == updates);
    for (size_t i = 0; i < answers.size(); ++i) {
        const TAVO::Answer &failure = elements[i].failure;
        FUZZ_CHECK(answers[i].error_code ==
                   (failure.host_failure() ? failure.error_code : TAVO::kHostNoApi));
        if (failure.host_failure())
            FUZZ_CHECK(answers[i].error == failure.error);
        CheckLine(answers[i]);
    }
    // Reads spread, here run last first, land where they stand.
    fuzz::Logged().clear();
    std::vector<TAVO::Answer> spread;
    FUZZ_CHECK(EmptyHost().DispatchBatch(text, TAVO::Caller::Local("fuzz"), spread, refused,
                                         [](size_t count, const std::function<void(size_t)> &job) {
                                             for (size_t k = count; k > 0; --k)
                                                 job(k - 1);
                                         }));
    FUZZ_CHECK(AuditLines() == updates);
    FUZZ_CHECK(TAVO::EncodeAnswers(spread) == TAVO::EncodeAnswers(answers));
    Json::Value back;
    FUZZ_CHECK(TAVO::ParseParams("{\"a\":" + TAVO::EncodeAnswers(answers) + "}", back, refused));
    FUZZ_CHECK(back["a"].isArray() && back["a"].size() == answers.size());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    fuzz::Logged().clear();
    TAVO::Request request;
    TAVO::Answer request_failure;
    const bool request_ok = TAVO::ParseRequest(text, request, request_failure);
    if (request_ok) {
        FUZZ_CHECK(fuzz::Logged().empty());
        FUZZ_CHECK(request.params.isObject());
    } else {
        FUZZ_CHECK(request_failure.error_code == TAVO::kHostBadJson ||
                   request_failure.error_code == TAVO::kHostBadRequest);
        CheckHostFailure(request_failure, request_failure.error_code);
        CheckLine(request_failure);
    }

    fuzz::Logged().clear();
    Json::Value params;
    TAVO::Answer params_failure;
    const bool params_ok = TAVO::ParseParams(text, params, params_failure);
    // One reader: the same text is JSON for both or for neither.
    FUZZ_CHECK((request_failure.error_code == TAVO::kHostBadJson) ==
               (!params_ok && params_failure.error_code == TAVO::kHostBadJson));
    if (params_ok) {
        FUZZ_CHECK(fuzz::Logged().empty());
        FUZZ_CHECK(params.isObject());
        TAVO::Answer success;
        success.data = params;
        CheckLine(success);
    } else {
        CheckHostFailure(params_failure, params_failure.error_code);
        FUZZ_CHECK(params_failure.error_code == TAVO::kHostBadJson ||
                   params_failure.error_code == TAVO::kHostBadRequest);
    }

    if (request_ok) {
        // The request is the object's own fields, with the documented defaults.
        FUZZ_CHECK(params_ok);
        FUZZ_CHECK(request.api == params["api"].asString());
        FUZZ_CHECK(request.method == params["method"].asString());
        FUZZ_CHECK(request.version == (params.isMember("version") ? params["version"].asInt() : 1));
        FUZZ_CHECK(request.params ==
                   (params.isMember("params") ? params["params"] : Json::Value(Json::objectValue)));
        TAVO::Answer success;
        success.data = request.params;
        CheckLine(success);
    }

    fuzz::Logged().clear();
    const TAVO::Answer dispatched = EmptyHost().Dispatch(text);
    if (request_ok) {
        // Every method but get is audited, even one no module serves.
        const size_t audited = request.method == "get" ? 0 : 1;
        CheckHostFailure(dispatched, TAVO::kHostNoApi);
        FUZZ_CHECK(AuditLines() == audited);
        fuzz::Logged().clear();
        const TAVO::Answer called = EmptyHost().Call(request);
        CheckHostFailure(called, TAVO::kHostNoApi);
        FUZZ_CHECK(AuditLines() == audited);
        FUZZ_CHECK(called.error == dispatched.error);
    } else {
        CheckHostFailure(dispatched, request_failure.error_code);
        FUZZ_CHECK(AuditLines() == 0);
        FUZZ_CHECK(dispatched.error == request_failure.error);
    }
    CheckLine(dispatched);

    // Only ParseParams says whether the text is JSON for any root, not only
    // an object; a failure of another kind than kHostBadJson means it was.
    CheckBatch(text, params_ok || params_failure.error_code != TAVO::kHostBadJson);
    return 0;
}
