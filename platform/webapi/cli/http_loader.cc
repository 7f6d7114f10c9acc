// Loads libtavo-webapi-http.so when a command needs it (http_library.h),
// from lib/ beside the program's bin/, in the build tree and on the
// appliance alike: by its full path, so that no search path decides which
// file a service runs (and a sanitizer's dlopen, which searches as if it
// were the caller, finds it too).
#include "cli.h"
#include "http_library.h"

#include <dlfcn.h>
#include <syslog.h>

#include <string>

namespace tavo_webapi {
namespace {

// By name, and so by the program's run path, only when it cannot find itself.
const std::string &LibraryPath()
{
    static const std::string path = [] {
        const std::string root = ProgramRoot();
        return root.empty() ? std::string(kHttpLibrary) : root + "/lib/" + kHttpLibrary;
    }();
    return path;
}

// The library stays loaded for the life of the process: a service runs on
// its code until it exits.
void *HttpSymbol(const char *symbol)
{
    static void *const handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() names the file itself; the log line already does.
        const char *error = dlerror();
        std::string reason = error != nullptr ? error : "unknown error";
        const std::string prefix = LibraryPath() + ": ";
        if (reason.compare(0, prefix.size(), prefix) == 0)
            reason.erase(0, prefix.size());
        syslog(LOG_ERR, "cannot load %s: %s", LibraryPath().c_str(), reason.c_str());
        return nullptr;
    }
    void *address = dlsym(handle, symbol);
    if (address == nullptr)
        syslog(LOG_ERR, "%s exports no %s", kHttpLibrary, symbol);
    return address;
}

} // namespace

int ServeCommand(const std::vector<std::string> &args)
{
    const auto serve = reinterpret_cast<TavoWebapiServeFn>(HttpSymbol(kServeSymbol));
    return serve == nullptr ? kExitFailure : serve(&args);
}

int SocketCall(const std::string &socket_path, const TAVO::Request &request)
{
    const auto call = reinterpret_cast<TavoWebapiSocketCallFn>(HttpSymbol(kSocketCallSymbol));
    return call == nullptr ? kExitFailure : call(&socket_path, &request);
}

} // namespace tavo_webapi
