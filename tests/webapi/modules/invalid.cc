// A table of nothing but invalid rows: the module registers nothing.
#include <tavo/webapi.h>

namespace {

void Entry(TAVO::APIRequest *, TAVO::APIResponse *resp) { resp->SetSuccess(true); }

const APIEntry kTable[] = {
    {"Test.Invalid", 1, "", Entry},
    {nullptr, 1, "m", Entry},
    {nullptr, 0, nullptr, nullptr},
};

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void) { return kTable; }
