// tavo-webapi call: one request, answered by modules this process loads.
#include "cli.h"

#include <tavo/webapi_host.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

namespace tavo::cli {
namespace {

// What --help adds to the usage line.
std::string OptionsHelp()
{
    const std::string lock_dir = kDefaultLockDir;
    return "  --modules DIR        the modules to load (default: the folder beside the program)\n"
           "  --lock-dir DIR       the per-API locks, shared with the service (default " +
           lock_dir +
           ")\n"
           "  --socket PATH        ask the service on this Unix socket instead; it has its own\n"
           "                       modules and locks\n"
           "  --version N          the API's version (default 1)\n"
           "  PARAMS_JSON          the parameters, a JSON object (default {})\n"
           "Prints the answer line. Exit status: 0 success, 1 the module answered an error,\n"
           "2 usage or host failure.";
}

struct CallArgs {
    std::string modules_dir;
    std::string lock_dir;
    TAVO::Request request;
};

bool ParseVersion(const std::string &text, int &version)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX)
        return false;
    version = static_cast<int>(value);
    return true;
}

// The answer line on standard output. The host has already logged its own
// failures, and the log reaches standard error too.
int Print(const TAVO::Answer &answer)
{
    std::cout << TAVO::EncodeAnswer(answer) << '\n' << std::flush;
    return std::cout ? ExitCodeFor(answer.error_code) : kExitFailure;
}

TAVO::Answer RunLocally(const CallArgs &call)
{
    TAVO::ModuleHost host;
    host.LoadDirectory(call.modules_dir);
    // The same locks as the service's, so that a call here and a request
    // there never run one API's update at once.
    host.SetLockDir(call.lock_dir);
    return host.Call(call.request);
}

} // namespace

int RunCall(const std::vector<std::string> &args)
{
    Options options;
    std::string error;
    if (!ParseOptions(args, {"--modules", "--lock-dir", "--socket", "--version"}, options, error))
        return UsageError("call", error);
    if (options.help) {
        std::cout << Usage("call") << "\n" << OptionsHelp() << std::endl;
        return kExitOk;
    }
    if (options.Has("--socket") && (options.Has("--modules") || options.Has("--lock-dir")))
        return UsageError("call",
                          "--socket asks the service, which has its own --modules and --lock-dir");
    if (options.Has("--lock-dir") && options.values["--lock-dir"].empty())
        return UsageError("call", "--lock-dir must not be empty");
    if (options.positional.size() < 2)
        return UsageError("call", "API and METHOD are required");
    if (options.positional.size() > 3)
        return UsageError("call", "too many arguments");

    CallArgs call;
    call.request.api = options.positional[0];
    call.request.method = options.positional[1];
    if (options.Has("--version") &&
        !ParseVersion(options.values["--version"], call.request.version))
        return UsageError("call", "--version must be an integer");
    TAVO::Answer answer;
    if (options.positional.size() == 3 &&
        !TAVO::ParseParams(options.positional[2], call.request.params, answer))
        return Print(answer);
    if (options.Has("--socket"))
        return SocketCall(options.values["--socket"], call.request);
    call.modules_dir = ModulesDir(options);
    call.lock_dir = options.Has("--lock-dir") ? options.values["--lock-dir"] : kDefaultLockDir;
    return Print(RunLocally(call));
}

} // namespace tavo::cli
