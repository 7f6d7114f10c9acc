// tavo-webapi routes: what the modules folder registers, one row a line.
#include "cli.h"

#include <tavo/webapi_host.h>

#include <iostream>

namespace tavo::cli {

int RunRoutes(const std::vector<std::string> &args)
{
    Options options;
    std::string error;
    if (!ParseOptions(args, {"--modules"}, options, error))
        return UsageError("routes", error);
    if (options.help) {
        std::cout << Usage("routes") << std::endl;
        return kExitOk;
    }
    if (!options.positional.empty())
        return UsageError("routes", "too many arguments");

    TAVO::ModuleHost host;
    if (host.LoadDirectory(ModulesDir(options)) < 0)
        return kExitFailure; // logged, and so on standard error
    for (const TAVO::Route &route : host.routes())
        std::cout << route.api << ' ' << route.version << ' ' << route.method << ' '
                  << route.module << '\n';
    std::cout << std::flush;
    return std::cout ? kExitOk : kExitFailure;
}

} // namespace tavo::cli
