// A table without the all-zero row. It is longer than the host walks, so the
// host gives up inside it rather than beyond it.
#include <tavo/webapi.h>

#include <array>

namespace {

constexpr size_t kRows = 4096;

void Entry(TAVO::APIRequest *, TAVO::APIResponse *resp) { resp->SetSuccess(true); }

std::array<APIEntry, kRows> Fill()
{
    std::array<APIEntry, kRows> rows;
    rows.fill(APIEntry{"Test.Endless", 1, "m", Entry});
    return rows;
}

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void)
{
    static const std::array<APIEntry, kRows> rows = Fill();
    return rows.data();
}
