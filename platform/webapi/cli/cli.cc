// What the subcommands share: options, usage and the modules folder.
#include "cli.h"

#include <filesystem>
#include <iostream>
#include <system_error>

namespace tavo::cli {
namespace {

namespace fs = std::filesystem;

// clang-format off
const std::map<std::string, std::string> kUsage = {
    {"call", "tavo-webapi call [--modules DIR] [--lock-dir DIR] [--socket PATH] [--version N] API METHOD "
             "[PARAMS_JSON]"},
    {"routes", "tavo-webapi routes [--modules DIR]"},
    {"serve", "tavo-webapi serve [--modules DIR] [--socket PATH] [--listen ADDR:PORT]... "
              "[--token-file FILE] [--www DIR] [--tls-cert FILE --tls-key FILE] [--threads N] "
              "[--lock-dir DIR] [--max-connections N] [--max-per-address N] [--request-timeout S]"},
};
// clang-format on

// Where an installed appliance keeps its modules when the program cannot
// tell where it runs from.
const char kFallbackModulesDir[] = "/usr/lib/webapi";

} // namespace

std::string Usage(const std::string &command)
{
    const auto it = kUsage.find(command);
    if (it != kUsage.end())
        return "usage: " + it->second;
    std::string text;
    for (const auto &entry : kUsage)
        text += (text.empty() ? "usage: " : "       ") + entry.second + "\n";
    return text + "       tavo-webapi --help";
}

int UsageError(const std::string &command, const std::string &message)
{
    std::cerr << "tavo-webapi" << (command.empty() ? "" : " " + command) << ": " << message << "\n"
              << Usage(command) << std::endl;
    return kExitFailure;
}

bool ParseOptions(const std::vector<std::string> &args, const std::set<std::string> &valued,
                  Options &options, std::string &error)
{
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            options.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (valued.count(name) == 0) {
            error = "unknown option " + name;
            return false;
        }
        if (equals == std::string::npos && i + 1 == args.size()) {
            error = "option " + name + " needs a value";
            return false;
        }
        const std::string value = equals != std::string::npos ? arg.substr(equals + 1) : args[++i];
        options.values[name] = value;
        options.repeated[name].push_back(value);
    }
    return true;
}

int ExitCodeFor(int error_code)
{
    if (error_code == 0)
        return kExitOk;
    return error_code < 0 ? kExitFailure : kExitModuleError;
}

std::string ProgramRoot()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().parent_path().string();
}

std::string ModulesDir(const Options &options)
{
    const auto given = options.values.find("--modules");
    if (given != options.values.end())
        return given->second;
    const fs::path root = ProgramRoot();
    if (root.empty())
        return kFallbackModulesDir;
    std::error_code ec;
    if (fs::is_directory(root / "modules", ec))
        return (root / "modules").string();
    return (root / "lib" / "webapi").string();
}

} // namespace tavo::cli
