// What every tavo-webapi command shares, the HTTP service's serve among
// them: the option grammar, the usage lines, the exit statuses, the default
// places and where the program stands. The commands (cli/) and the HTTP
// library (http/) both build on it, and neither on the other's code.
#ifndef PLATFORM_WEBAPI_COMMAND_LINE_H
#define PLATFORM_WEBAPI_COMMAND_LINE_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavo::cli {

// The exit statuses of every tavo-webapi command.
constexpr int kExitOk = 0;
constexpr int kExitModuleError = 1; // the module answered an error
constexpr int kExitFailure = 2;     // usage, or the host's own failure

// The exit status for an answer's error_code.
inline int ExitCodeFor(int error_code)
{
    if (error_code == 0)
        return kExitOk;
    return error_code < 0 ? kExitFailure : kExitModuleError;
}

// Where the service listens and where the per-API locks live, unless told.
constexpr char kDefaultSocket[] = "/run/tavo-webapi/api.sock";
constexpr char kDefaultLockDir[] = "/run/tavo-webapi";

// The usage line of one subcommand ("" for all of them).
std::string Usage(const std::string &command);
// Message and usage line on standard error; returns kExitFailure.
int UsageError(const std::string &command, const std::string &message);

struct Options {
    std::map<std::string, std::string> values;                // "--name" -> the last value
    std::map<std::string, std::vector<std::string>> repeated; // "--name" -> every value, in order
    std::vector<std::string> positional;
    bool help = false;

    bool Has(const std::string &name) const { return values.count(name) != 0; }
    std::vector<std::string> All(const std::string &name) const
    {
        const auto it = repeated.find(name);
        return it == repeated.end() ? std::vector<std::string>() : it->second;
    }
    const char *Get(const std::string &name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    }
};

// The words of a command line: "--name VALUE" and "--name=VALUE" for the
// names in valued, "--help" and "-h", and "--" ending the options; options
// may stand between the arguments. False at the first word that is none of
// these, with the usage error's text.
bool ParseOptions(const std::vector<std::string> &args, const std::set<std::string> &valued,
                  Options &options, std::string &error);

// The folder above the program's bin/ (the build tree, or the appliance
// root's usr/); "" when the program cannot find itself.
std::string ProgramRoot();

// --modules, or the folder beside the program's own: modules/ of the build
// tree when there is one, else lib/webapi/ of the appliance root.
std::string ModulesDir(const Options &options);

} // namespace tavo::cli

#endif // PLATFORM_WEBAPI_COMMAND_LINE_H
