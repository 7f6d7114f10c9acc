// Loads libtavo-webapi-http.so for serve (http/http.h), from its private
// folder under the program's root, in the build tree and on the appliance
// alike: by its full path, so that no search path decides which file a
// service runs (and a sanitizer's dlopen, which searches as if it were the
// caller, finds it too).
#include "cli.h"

#include "webapi/http/http.h"

#include "common/dl_error.h"

#include <dlfcn.h>
#include <syslog.h>

#include <string>

namespace tavo::cli {
namespace {

// By name, for the loader to search, only when the program cannot find itself.
const std::string &LibraryPath()
{
    static const std::string path = [] {
        const std::string root = ProgramRoot();
        return root.empty() ? std::string(kHttpLibrary)
                            : root + "/" + kHttpLibraryFolder + "/" + kHttpLibrary;
    }();
    return path;
}

// The library stays loaded for the life of the process: a service runs on
// its code until it exits.
void *HttpSymbol(const char *symbol)
{
    static void *const handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        syslog(LOG_ERR, "cannot load %s: %s", LibraryPath().c_str(),
               common::DlError(LibraryPath()).c_str());
        return nullptr;
    }
    void *address = dlsym(handle, symbol);
    if (address == nullptr)
        syslog(LOG_ERR, "%s exports no %s", kHttpLibrary, symbol);
    return address;
}

} // namespace

int RunServe(const std::vector<std::string> &args)
{
    const auto serve = reinterpret_cast<decltype(&tavo_http_ServeCommandLine)>(
        HttpSymbol(TAVO_HTTP_SYMBOL(ServeCommandLine)));
    return serve == nullptr ? kExitFailure : serve(&args);
}

} // namespace tavo::cli
