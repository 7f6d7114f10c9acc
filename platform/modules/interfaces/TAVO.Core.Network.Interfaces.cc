// The appliance's network interfaces: one query, answered from the network
// library's enumeration as it stands at the time of the request.
#include "TAVO.Core.Network.Interfaces.h"

#include <tavo/network.h>
#include <tavo/webapi.h>

#include <json/value.h>

#include <syslog.h>

#include <utility>

#define INTERFACES_EXPORT __attribute__((visibility("default")))

namespace {

constexpr char kLogSource[] = "TAVO.Core.Network.Interfaces";

} // namespace

extern "C" {

INTERFACES_EXPORT void APIInterfacesGet(TAVO::APIRequest * /*request*/, TAVO::APIResponse *response)
{
    Json::Value interfaces;
    if (!tavo::network::EnumInterfacesDetail(interfaces)) {
        syslog(LOG_ERR, "%s:%d enum interface failed", kLogSource, __LINE__);
        response->SetError(kErrInterfacesInternal, Json::Value());
        return;
    }
    Json::Value data(Json::objectValue);
    data["interfaces"] = std::move(interfaces);
    response->SetSuccess(data);
}

INTERFACES_EXPORT extern const APIEntry gTable[];
const APIEntry gTable[] = {
    {"TAVO.Core.Network.Interfaces", 1, "get", APIInterfacesGet},
    {nullptr, 0, nullptr, nullptr},
};

INTERFACES_EXPORT const APIEntry *GetAPITable(void) { return gTable; }

} // extern "C"
