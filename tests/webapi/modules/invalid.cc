// A table of nothing but invalid rows: the module registers nothing.
#include <tavo/webapi.h>

namespace {

void Entry(TAVO::APIRequest *, TAVO::APIResponse *resp) { resp->SetSuccess(true); }

// clang-format off
const APIEntry kTable[] = {
    {"Test.Invalid", 1, "", Entry},
    {nullptr, 1, "m", Entry},
    {nullptr, 0, nullptr, nullptr},
};
// clang-format on

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void) { return kTable; }
