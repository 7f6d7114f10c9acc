// The tavo-webapi program: one function per subcommand, and what they share.
#ifndef PLATFORM_WEBAPI_CLI_CLI_H
#define PLATFORM_WEBAPI_CLI_CLI_H

#include <tavo/webapi_host.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavo::cli {

constexpr int kExitOk = 0;
constexpr int kExitModuleError = 1; // the module answered an error
constexpr int kExitFailure = 2;     // usage, or the host's own failure

int RunCall(const std::vector<std::string> &args);
int RunRoutes(const std::vector<std::string> &args);
// serve, run by the HTTP library, which it loads (http/http.h).
int Serve(const std::vector<std::string> &args);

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

// "--name VALUE" and "--name=VALUE" for the names in valued, "--help"/"-h",
// and "--" ending the options; options may stand between the arguments.
bool ParseOptions(const std::vector<std::string> &args, const std::set<std::string> &valued,
                  Options &options, std::string &error);

// The exit status for an answer's error_code.
int ExitCodeFor(int error_code);

// The request to a running service on its Unix socket; prints the answer
// line and returns the exit status, as the in-process call does. Made by
// the HTTP library, which it loads.
int SocketCall(const std::string &socket_path, const TAVO::Request &request);

// The folder above the program's bin/ (the build tree, or the appliance
// root's usr/); "" when the program cannot find itself.
std::string ProgramRoot();

// --modules, or the folder beside the program's own: modules/ of the build
// tree when there is one, else lib/webapi/ of the appliance root.
std::string ModulesDir(const Options &options);

} // namespace tavo::cli

#endif // PLATFORM_WEBAPI_CLI_CLI_H
