// GetAPITable is there but hands out no table.
#include <tavo/webapi.h>

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void) { return nullptr; }
