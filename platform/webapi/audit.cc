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

// A parameter's value in the line: scalars as JSON, bounded; what is
// bigger by its kind alone.
std::string Shown(const Json::Value &value)
{
    if (value.isObject())
        return "{...}";
    if (value.isArray())
        return "[...]";
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return tavo::common::Printable(Json::writeString(builder, value), 64);
}

std::string Parameters(const Json::Value &params, const Json::Value &before)
{
    std::string text;
    for (const std::string &name : params.getMemberNames()) {
        text += " " + tavo::common::Printable(name, 64) + "=";
        // A setting the get tells: as it was, and as asked.
        if (before.isObject() && before.isMember(name))
            text += Shown(before[name]) + "->";
        text += Shown(params[name]);
    }
    return before.isNull() ? text + " (as it was: unknown)" : text;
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
