// A well-formed module: two APIs, one of them in two versions, and entry
// functions that misbehave in each way the host has to survive.
#include <tavo/webapi.h>

#include <syslog.h>

#include <stdexcept>

namespace {

using TAVO::APIRequest;
using TAVO::APIResponse;

void Echo(APIRequest *req, APIResponse *resp) { resp->SetSuccess(req->params()); }

void Describe(APIRequest *req, APIResponse *resp)
{
    Json::Value data;
    data["api"] = req->api();
    data["version"] = req->version();
    data["method"] = req->method();
    resp->SetSuccess(data);
}

// The module's own error: "code" (default 7) and "data" (default null).
void Fail(APIRequest *req, APIResponse *resp)
{
    resp->SetError(req->GetParam("code", 7).asInt(), req->GetParam("data", Json::Value()));
}

void Ping(APIRequest *, APIResponse *resp) { resp->SetSuccess("pong"); }

void Silent(APIRequest *, APIResponse *) {}

void Twice(APIRequest *, APIResponse *resp)
{
    resp->SetSuccess(1);
    resp->SetError(5, 2);
}

void ThrowStd(APIRequest *, APIResponse *) { throw std::runtime_error("disk on fire"); }

void ThrowInt(APIRequest *, APIResponse *) { throw 42; }

void ErrorZero(APIRequest *, APIResponse *resp) { resp->SetError(0, "zero"); }

// -3 is also the host's "no such API".
void ErrorNegative(APIRequest *, APIResponse *resp) { resp->SetError(-3, Json::Value()); }

// Logs the way modules do, without an openlog() of their own.
void Log(APIRequest *, APIResponse *resp)
{
    syslog(LOG_WARNING, "a line from the module");
    resp->SetSuccess(Json::Value());
}

// clang-format off
const APIEntry kTable[] = {
    {"Test.Alpha", 1, "echo", Echo},
    {"Test.Alpha", 1, "describe", Describe},
    {"Test.Alpha", 1, "fail", Fail},
    {"Test.Alpha", 2, "describe", Describe},
    {"Test.Beta", 1, "ping", Ping},
    {"Test.Misbehave", 1, "silent", Silent},
    {"Test.Misbehave", 1, "twice", Twice},
    {"Test.Misbehave", 1, "throw_std", ThrowStd},
    {"Test.Misbehave", 1, "throw_int", ThrowInt},
    {"Test.Misbehave", 1, "error_zero", ErrorZero},
    {"Test.Misbehave", 1, "error_negative", ErrorNegative},
    {"Test.Misbehave", 1, "log", Log},
    {nullptr, 0, nullptr, nullptr},
};
// clang-format on

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void) { return kTable; }
