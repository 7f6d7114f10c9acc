// A shared object with a table but under another name.
#include <tavo/webapi.h>

namespace {

void Entry(TAVO::APIRequest *, TAVO::APIResponse *resp) { resp->SetSuccess(true); }

const APIEntry kTable[] = {
    {"Test.NoSymbol", 1, "m", Entry},
    {nullptr, 0, nullptr, nullptr},
};

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetApiTable(void) { return kTable; }
