// A shared object with a table but under another name.
#include <tavo/webapi.h>

namespace {

void Entry(TAVO::APIRequest *, TAVO::APIResponse *resp) { resp->SetSuccess(true); }

// clang-format off
const APIEntry kTable[] = {
    {"Test.NoSymbol", 1, "m", Entry},
    {nullptr, 0, nullptr, nullptr},
};
// clang-format on

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetApiTable(void) { return kTable; }
