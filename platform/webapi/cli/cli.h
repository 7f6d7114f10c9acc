// The tavo-webapi program: one function per subcommand, and what they share.
#ifndef PLATFORM_WEBAPI_CLI_CLI_H
#define PLATFORM_WEBAPI_CLI_CLI_H

#include "call_args.h"
#include "socket_call.h"

#include <tavo/webapi_host.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavo::cli {

constexpr int kExitOk = TAVO_EXIT_OK;
constexpr int kExitModuleError = TAVO_EXIT_MODULE_ERROR;
constexpr int kExitFailure = TAVO_EXIT_FAILURE;

int RunCall(const std::vector<std::string> &args);
int RunRoutes(const std::vector<std::string> &args);
// serve: loads the HTTP library (http/http.h) and hands it the arguments.
int RunServe(const std::vector<std::string> &args);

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
};

// The words as the C readers of the command line take them (options.h,
// call_args.h), valid while args lives and stays as it is.
std::vector<char *> Words(const std::vector<std::string> &args);

// The words of a command line by the grammar of options.h, for the names
// in valued.
bool ParseOptions(const std::vector<std::string> &args, const std::set<std::string> &valued,
                  Options &options, std::string &error);

// The exit status for an answer's error_code.
inline int ExitCodeFor(int error_code) { return tavo_exit_status(error_code); }

// The folder above the program's bin/ (the build tree, or the appliance
// root's usr/); "" when the program cannot find itself.
std::string ProgramRoot();

// --modules, or the folder beside the program's own: modules/ of the build
// tree when there is one, else lib/webapi/ of the appliance root.
std::string ModulesDir(const Options &options);
// The same for a --modules value that may not have been given (nullptr).
std::string ModulesDir(const char *given);

} // namespace tavo::cli

#endif // PLATFORM_WEBAPI_CLI_CLI_H
