// The audit trail: one line for every request that changes something, done,
// failed or refused, in the authentication facility, which systems keep
// apart from the daemons' and readable by the administrators alone.
#include "internal.h"

#include "common/printable.h"

#include <json/writer.h>

#include <syslog.h>
#include <unistd.h>

namespace TAVO {
namespace {

// A parameter's value in the line. A string is shown only when the
// same API's get took the request's parameters (known): then it names
// something a reader of the API may see; any other may be a secret. What
// is bigger is shown by its kind alone.
std::string Shown(const Json::Value &value, bool known)
{
    if (value.isObject())
        return "{...}";
    if (value.isArray())
        return "[...]";
    if (value.isString() && !known)
        return "<string>";
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return tavo::common::Printable(Json::writeString(builder, value), 64);
}

std::string Parameters(const Json::Value &params, const Json::Value &before)
{
    const bool known = before.isObject();
    std::string text;
    for (const std::string &name : params.getMemberNames()) {
        text += " " + tavo::common::Printable(name, 64) + "=";
        // A setting the get tells: as it was, and as asked.
        if (known && before.isMember(name))
            text += Shown(before[name], true) + "->";
        text += Shown(params[name], known);
    }
    return known ? text : text + " (as it was: unknown)";
}

} // namespace

Caller Caller::Local(const std::string &from)
{
    Caller caller;
    caller.who = "uid " + std::to_string(getuid());
    caller.from = from;
    return caller;
}

void Audit(const Request &request, const Caller &caller, const Json::Value &before,
           const Answer &answer)
{
    const std::string line =
        "audit: " + tavo::common::Printable(request.api, 128) + " v" +
        std::to_string(request.version) + " " + tavo::common::Printable(request.method, 64) +
        " by " + caller.who + " from " + tavo::common::Printable(caller.from, 128) + ":" +
        Parameters(request.params, before) + "; error_code " + std::to_string(answer.error_code);
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", line.c_str());
}

} // namespace TAVO
