/*
 * Fault-injection points of libtavocore.
 *
 * The test build of the library (compiled with FIU_ENABLE and linked with
 * libfiu) lets a test make these places fail as the real call would; the
 * production build compiles them away and has no libfiu dependency.
 *
 *   tlibc/list/alloc   TLIBCSzListAlloc: the block cannot be allocated (NULL, TLIBC_E_NOMEM)
 *   tlibc/list/add     TLIBCSzListAdd: the item cannot be copied (-1, TLIBC_E_NOMEM)
 *   tlibc/hash/alloc   a hash block (new or grown) cannot be allocated (TLIBC_E_NOMEM)
 *   tlibc/hash/set     TLIBCSzHashSetValue: the key/value cannot be copied (-1, TLIBC_E_NOMEM)
 *   tlibc/file/open    opening or creating a file fails with EACCES (TLIBC_E_OPEN)
 *   tlibc/file/write   writing a replacement file fails with ENOSPC (TLIBC_E_WRITE)
 *   tlibc/file/sync    fsync of a replacement file fails with EIO (TLIBC_E_SYNC)
 *   tlibc/file/rename  renaming a replacement file into place fails with EIO (TLIBC_E_RENAME)
 *   tlibc/spawn        posix_spawn fails with EAGAIN (TLIBC_E_SPAWN)
 */
#ifndef TAVOCORE_FIU_POINTS_H
#define TAVOCORE_FIU_POINTS_H

#ifdef FIU_ENABLE
#include <fiu.h>
/* True when the named point is enabled and fires this time. */
#define TLIBC_FIU_FAIL(name) (fiu_fail(name) != 0)
#else
#define TLIBC_FIU_FAIL(name) false
#endif

#endif /* TAVOCORE_FIU_POINTS_H */
