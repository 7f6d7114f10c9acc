// The commands of tavo-webapi that run in the host library
// (libtavo-webapi-cli.so), entered from the program's front (main.c).
#include "cli.h"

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

extern "C" __attribute__((visibility("default"))) int tavo_cli_Main(int argc, char **argv)
{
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
