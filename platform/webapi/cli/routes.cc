// tavo-webapi routes: what the modules folder registers, one row a line.
#include "cli.h"

#include <tavo/webapi_host.h>

#include <syslog.h>

#include <iostream>

namespace tavo::cli {
namespace {

const char kRoutesHelp[] =
    "  --modules DIR        the modules to list (default: the folder beside the program)\n"
    "Prints a line per route, in the order they load: API VERSION METHOD MODULE_FILE.\n"
    "Exit status: 0 listed (a folder without modules lists nothing), 2 usage, a folder\n"
    "that cannot be read, or one whose modules all failed to load.";

} // namespace

int RunRoutes(const std::vector<std::string> &args)
{
    Options options;
    std::string error;
    if (!ParseOptions(args, {"--modules"}, options, error))
        return UsageError("routes", error);
    if (options.help) {
        std::cout << Usage("routes") << "\n" << kRoutesHelp << std::endl;
        return kExitOk;
    }
    if (!options.positional.empty())
        return UsageError("routes", "too many arguments");

    TAVO::ModuleHost host;
    const std::string dir = ModulesDir(options);
    const int loaded = host.LoadDirectory(dir);
    if (loaded < 0)
        return kExitFailure; // logged, and so on standard error
    // Failures with nothing loaded: every module of the folder failed. A
    // folder without modules has none to fail, and nothing to list.
    if (loaded == 0 && !host.load_errors().empty()) {
        syslog(LOG_ERR, "module directory %s: none of its modules loaded", dir.c_str());
        return kExitFailure;
    }
    for (const TAVO::Route &route : host.routes())
        std::cout << route.api << ' ' << route.version << ' ' << route.method << ' ' << route.module
                  << '\n';
    std::cout << std::flush;
    return std::cout ? kExitOk : kExitFailure;
}

} // namespace tavo::cli
