// Run under fiu-run with the fault-injection build of the library on
// LD_LIBRARY_PATH: checks that the library loaded is that build and that
// the tlibc/hash/alloc point decides whether TLIBCSzHashAlloc succeeds.
//
//   fiu_probe expect-fail | expect-ok
#include <tavo/tlibc.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2 ||
        (std::strcmp(argv[1], "expect-fail") != 0 && std::strcmp(argv[1], "expect-ok") != 0)) {
        std::fprintf(stderr, "usage: fiu_probe expect-fail|expect-ok\n");
        return 2;
    }
    const bool expect_fail = std::strcmp(argv[1], "expect-fail") == 0;
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void *>(&TLIBCSzHashAlloc), &info) == 0 ||
        info.dli_fname == nullptr) {
        std::fprintf(stderr, "cannot tell which libtavocore is loaded\n");
        return 1;
    }
    std::printf("libtavocore: %s\n", info.dli_fname);
    if (std::strstr(info.dli_fname, "/lib-fiu/") == nullptr) {
        std::fprintf(stderr, "not the fault-injection build\n");
        return 1;
    }
    TLIBCSzHash *hash = TLIBCSzHashAlloc(4);
    const bool failed = hash == nullptr && TLIBCErrGet() == TLIBC_E_NOMEM;
    std::printf("TLIBCSzHashAlloc: %s (error 0x%04x at %s:%d)\n", hash ? "ok" : "NULL",
                TLIBCErrGet(), TLIBCErrorGetFile(), TLIBCErrorGetLine());
    TLIBCSzHashFree(hash);
    return failed == expect_fail ? 0 : 1;
}
