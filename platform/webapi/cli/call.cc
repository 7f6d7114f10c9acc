// tavo-webapi call: one request, answered by modules this process loads, or
// by a running service (--socket).
#include "cli.h"
#include "socket_call.h"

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

bool ReadVersion(const std::string &text, int &version)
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

// The usage error of a call's command line, "" when there is none.
std::string CheckCallLine(const Options &call, TAVO::Request &request)
{
    if (call.Has("--socket") && (call.Has("--modules") || call.Has("--lock-dir")))
        return "--socket asks the service, which has its own --modules and --lock-dir";
    if (call.Has("--lock-dir") && call.values.at("--lock-dir").empty())
        return "--lock-dir must not be empty";
    if (call.positional.size() < 2)
        return "API and METHOD are required";
    if (call.positional.size() > 3)
        return "too many arguments";
    if (call.Has("--version") && !ReadVersion(call.values.at("--version"), request.version))
        return "--version must be an integer";
    request.api = call.positional[0];
    request.method = call.positional[1];
    return "";
}

// The answer line on standard output. The host has already logged its own
// failures, and the log reaches standard error too.
int Print(const TAVO::Answer &answer)
{
    std::cout << TAVO::EncodeAnswer(answer) << '\n' << std::flush;
    return std::cout ? ExitCodeFor(answer.error_code) : kExitFailure;
}

TAVO::Answer RunLocally(const Options &call, const TAVO::Request &request)
{
    TAVO::ModuleHost host;
    host.LoadDirectory(ModulesDir(call));
    // The same locks as the service's, so that a call here and a request
    // there never run one API's update at once.
    host.SetLockDir(call.Has("--lock-dir") ? call.values.at("--lock-dir") : kDefaultLockDir);
    return host.Call(request);
}

} // namespace

int RunCall(const std::vector<std::string> &args)
{
    Options call;
    std::string error;
    if (!ParseOptions(args, {"--modules", "--lock-dir", "--socket", "--version"}, call, error))
        return UsageError("call", error);
    if (call.help) {
        std::cout << Usage("call") << "\n" << OptionsHelp() << std::endl;
        return kExitOk;
    }
    TAVO::Request request;
    error = CheckCallLine(call, request);
    if (!error.empty())
        return UsageError("call", error);
    // The parameters are read here, by the host's one reader, for both
    // ways of answering: the service gets them as that reader wrote them.
    TAVO::Answer answer;
    if (call.positional.size() == 3 &&
        !TAVO::ParseParams(call.positional[2], request.params, answer))
        return Print(answer);
    if (call.Has("--socket"))
        return AskService(call.values.at("--socket"), request);
    return Print(RunLocally(call, request));
}

} // namespace tavo::cli
