// tavo-webapi: the web-API host on the command line. A call to a running
// service (call --socket) loads neither a module nor the HTTP library;
// serve loads the HTTP library, and the in-process call and routes the
// modules.
#include "cli.h"

#include <syslog.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using Subcommand = int (*)(const std::vector<std::string> &);

// clang-format off
const std::map<std::string, Subcommand> kSubcommands = {
    {"call", tavo::cli::RunCall},
    {"routes", tavo::cli::RunRoutes},
    {"serve", tavo::cli::RunServe},
};
// clang-format on

} // namespace

int main(int argc, char **argv)
{
    // Modules log with syslog() and no openlog() of their own: every line,
    // theirs and the host's, also reaches the operator on standard error.
    openlog("tavo-webapi", LOG_PID | LOG_PERROR, LOG_DAEMON);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return tavo::cli::UsageError("", "no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << tavo::cli::Usage("") << std::endl;
        return tavo::cli::kExitOk;
    }
    const auto command = kSubcommands.find(args[0]);
    if (command == kSubcommands.end())
        return tavo::cli::UsageError("", "unknown command " + args[0]);
    return command->second(std::vector<std::string>(args.begin() + 1, args.end()));
}
