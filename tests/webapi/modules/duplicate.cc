// Loaded after the good module: one row repeats one of its rows, some rows
// are invalid, and the rest are its own.
#include <tavo/webapi.h>

namespace {

void Own(TAVO::APIRequest *, TAVO::APIResponse *resp) { resp->SetSuccess("own"); }

void Impostor(TAVO::APIRequest *, TAVO::APIResponse *resp) { resp->SetSuccess("impostor"); }

// clang-format off
const APIEntry kTable[] = {
    {"Test.Beta", 1, "ping", Impostor},
    {"", 1, "own", Own},
    {"Test.Dup", 1, "own", Own},
    {"Test.Dup", 1, nullptr, Own},
    {"Test.Dup", 1, "noentry", nullptr},
    {nullptr, 0, nullptr, Own}, // not the end: its entry is set
    {"Test.Dup", 1, "after", Own},
    {nullptr, 0, nullptr, nullptr},
};
// clang-format on

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void) { return kTable; }
