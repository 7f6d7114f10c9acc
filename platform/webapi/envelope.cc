// The request envelope and the answer line, and the host's failure texts.
#include "internal.h"

#include "common/printable.h"

#include <json/reader.h>
#include <json/writer.h>

#include <syslog.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace TAVO {
namespace {

// Far above any request of the web API; it bounds what one request costs.
constexpr size_t kMaxBodyBytes = 1024 * 1024;
// Nesting deeper than this is refused before the parser recurses into it.
constexpr int kMaxDepth = 64;

const char *HostErrorText(int code)
{
    switch (code) {
    case kHostBadJson: return "request is not valid JSON";
    case kHostBadRequest: return "malformed request";
    case kHostNoApi: return "no such API";
    case kHostNoVersion: return "no such version of the API";
    case kHostNoMethod: return "no such method";
    case kHostNoAnswer: return "module did not answer";
    case kHostTwoAnswers: return "module answered more than once";
    case kHostException: return "module threw an exception";
    case kHostBadErrorCode: return "module answered an error code that is not positive";
    case kHostUnauthorized: return "unauthorized";
    case kHostMethodNotAllowed: return "HTTP method not allowed";
    case kHostTooLarge: return "request too large";
    case kHostUnsupportedMediaType: return "request is not application/json";
    case kHostNoSuchPath: return "no such path";
    case kHostLockFailed: return "cannot lock the API";
    case kHostStopping: return "service is stopping";
    case kHostBusy: return "too many connections";
    case kHostBadHttp: return "malformed HTTP request";
    case kHostNotImplemented: return "transfer encoding not implemented";
    case kHostHeadTooLarge: return "request head too large";
    case kHostHttpVersion: return "HTTP version not supported";
    case kHostRequestTimeout: return "request not received in time";
    case kHostForbidden: return "forbidden to this role";
    case kHostThrottled: return "too many wrong tokens";
    case kHostBadBatch: return "malformed batch";
    default: return "host failure";
    }
}

const Json::CharReaderBuilder &ReaderSettings()
{
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["collectComments"] = false;
        b["allowComments"] = false;
        b["allowTrailingCommas"] = false;
        b["strictRoot"] = false; // a non-object root is a bad request, not bad JSON
        b["allowDroppedNullPlaceholders"] = false;
        b["allowNumericKeys"] = false;
        b["allowSingleQuotes"] = false;
        b["stackLimit"] = kMaxDepth;
        b["failIfExtra"] = true;
        b["rejectDupKeys"] = true;
        b["allowSpecialFloats"] = false;
        b["skipBom"] = false;
        return b;
    }();
    return builder;
}

const Json::StreamWriterBuilder &WriterSettings()
{
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["commentStyle"] = "None";
        b["emitUTF8"] = false; // escapes keep the line plain ASCII
        return b;
    }();
    return builder;
}

// Making a reader or a writer from its settings costs more than parsing or
// writing a whole request, so each thread keeps one of each, made on first
// use. Neither may be used by two threads at once; within a thread nothing
// parses or writes while another parse or write is under way.
std::unique_ptr<Json::CharReader> &ThreadReader()
{
    thread_local std::unique_ptr<Json::CharReader> reader;
    if (!reader)
        reader.reset(ReaderSettings().newCharReader());
    return reader;
}

// The thread's writer and the stream it writes into, emptied for each line.
struct LineWriter {
    std::unique_ptr<Json::StreamWriter> writer{WriterSettings().newStreamWriter()};
    std::ostringstream out;
};

// Writes prefix, value compactly, then suffix, as one string.
std::string Compact(const std::string &prefix, const Json::Value &value, const char *suffix)
{
    thread_local std::unique_ptr<LineWriter> line;
    if (!line)
        line = std::make_unique<LineWriter>();
    line->out.str(std::string());
    line->out.clear();
    try {
        line->out << prefix;
        line->writer->write(value, &line->out);
        line->out << suffix;
    } catch (...) {
        line.reset(); // whatever state it was left in goes with it
        throw;
    }
    return line->out.str();
}

// What the parser found, and where, in words of our own: its messages may
// quote the offending text, which may be a parameter's value. Only a name
// given twice gets past the check before it.
std::string Reason(const std::string &errors)
{
    int line = 0;
    int column = 0;
    if (std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column) != 2)
        return "";
    const bool twice = errors.find("Duplicate key") != std::string::npos;
    return std::string(twice ? "a name given twice" : "not JSON") + " at line " +
           std::to_string(line) + ", column " + std::to_string(column);
}

Answer Unlogged(int code, const char *text, const std::string &detail)
{
    Answer answer;
    answer.error_code = code;
    answer.error = text;
    if (!detail.empty())
        answer.error += ": " + tavo::common::Printable(detail);
    return answer;
}

Answer Failure(int code, const char *text, const std::string &detail)
{
    Answer answer = Unlogged(code, text, detail);
    syslog(LOG_ERR, "%s", answer.error.c_str());
    return answer;
}

// what names the text in the failure it is not JSON: the request, unless told.
bool ParseJson(const std::string &text, Json::Value &value, Answer &answer,
               const char *what = HostErrorText(kHostBadJson))
{
    if (text.size() > kMaxBodyBytes) {
        answer =
            HostFailure(kHostBadRequest, "larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        return false;
    }
    std::string errors;
    if (!CheckJsonText(text, kMaxDepth, errors)) {
        answer = Failure(kHostBadJson, what, errors);
        return false;
    }
    std::unique_ptr<Json::CharReader> &reader = ThreadReader();
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &value, &errors))
            return true;
    } catch (const std::exception &) {
        // The parser throws only when the nesting limit is hit; a fresh
        // reader is made for the next parse rather than trust the state
        // this one was left in.
        reader.reset();
        answer = Failure(kHostBadJson, what, "nested deeper than " + std::to_string(kMaxDepth));
        return false;
    }
    answer = Failure(kHostBadJson, what, Reason(errors));
    return false;
}

bool IsIntVersion(const Json::Value &value)
{
    // isInt() alone also takes 1.0; a version is written as an integer.
    const Json::ValueType type = value.type();
    return (type == Json::intValue || type == Json::uintValue) && value.isInt();
}

const Json::Value *Member(const Json::Value &object, const std::string &name)
{
    return object.find(name.data(), name.data() + name.size());
}

bool BadRequest(const std::string &detail, Answer &answer)
{
    answer = HostFailure(kHostBadRequest, detail);
    return false;
}

bool BadBatch(const std::string &detail, Answer &answer)
{
    answer = HostFailure(kHostBadBatch, detail);
    return false;
}

// The request a decoded envelope asks for; false, with answer, when root
// is not one.
bool RequestOf(const Json::Value &root, Request &request, Answer &answer)
{
    if (!root.isObject())
        return BadRequest("not a JSON object", answer);
    const Json::Value *api = Member(root, "api");
    if (!api || !api->isString())
        return BadRequest("\"api\" missing or not a string", answer);
    const Json::Value *method = Member(root, "method");
    if (!method || !method->isString())
        return BadRequest("\"method\" missing or not a string", answer);
    const Json::Value *version = Member(root, "version");
    if (version && !IsIntVersion(*version))
        return BadRequest("\"version\" not an integer", answer);
    const Json::Value *params = Member(root, "params");
    if (params && !params->isObject())
        return BadRequest("\"params\" not an object", answer);

    request.api = api->asString();
    request.method = method->asString();
    request.version = version ? version->asInt() : 1;
    request.params = params ? *params : Json::Value(Json::objectValue);
    return true;
}

bool NotAnAnswer(const std::string &detail, Answer &failure)
{
    failure = Failure(kHostBadRequest, "malformed answer", detail);
    return false;
}

} // namespace

// Every host failure is made here, so each is logged once and alike.
Answer UnloggedHostFailure(int code, const std::string &detail)
{
    return Unlogged(code, HostErrorText(code), detail);
}

Answer HostFailure(int code, const std::string &detail)
{
    return Failure(code, HostErrorText(code), detail);
}

bool ParseRequest(const std::string &text, Request &request, Answer &answer)
{
    Json::Value root;
    return ParseJson(text, root, answer) && RequestOf(root, request, answer);
}

bool IsBatch(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string::npos && text[first] == '[';
}

bool ParseBatch(const std::string &text, std::vector<BatchElement> &elements, Answer &answer)
{
    Json::Value root;
    if (!ParseJson(text, root, answer))
        return false;
    if (!root.isArray())
        return BadRequest("not a JSON array", answer);
    if (root.empty())
        return BadBatch("no request", answer);
    if (root.size() > kMaxBatch)
        return BadBatch("more than " + std::to_string(kMaxBatch) + " requests", answer);
    elements.assign(root.size(), BatchElement{});
    for (Json::ArrayIndex i = 0; i < root.size(); ++i)
        RequestOf(root[i], elements[i].request, elements[i].failure);
    return true;
}

bool ParseParams(const std::string &text, Json::Value &params, Answer &answer)
{
    Json::Value value;
    if (!ParseJson(text, value, answer))
        return false;
    if (!value.isObject())
        return BadRequest("parameters not a JSON object", answer);
    params = std::move(value);
    return true;
}

bool ParseAnswer(const std::string &line, Answer &answer, Answer &failure)
{
    Json::Value root;
    if (!ParseJson(line, root, failure, "answer is not valid JSON"))
        return false;
    const Json::Value *code = root.isObject() ? Member(root, "error_code") : nullptr;
    if (code == nullptr || !IsIntVersion(*code))
        return NotAnAnswer("\"error_code\" missing or not an integer", failure);
    const Json::Value *error = Member(root, "error");
    if (error != nullptr && !error->isString())
        return NotAnAnswer("\"error\" not a string", failure);
    const Json::Value *data = Member(root, "data");
    answer.error_code = code->asInt();
    answer.data = data != nullptr ? *data : Json::Value();
    answer.error = error != nullptr ? error->asString() : "";
    return true;
}

std::string EncodeAnswer(const Answer &answer)
{
    // Written by hand so that "error_code" comes first; jsoncpp orders keys.
    const std::string head = "{\"error_code\":" + std::to_string(answer.error_code) + ",\"data\":";
    if (!answer.host_failure())
        return Compact(head, answer.data, "}");
    return Compact(head + "null,\"error\":", Json::Value(answer.error), "}");
}

std::string EncodeAnswers(const std::vector<Answer> &answers)
{
    std::string line = "[";
    for (const Answer &answer : answers)
        line += (line.size() > 1 ? "," : "") + EncodeAnswer(answer);
    return line + "]";
}

} // namespace TAVO
