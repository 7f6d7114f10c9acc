// tavo-webapi call: one request, answered by modules this process loads, or
// by a running service when the program's front (main.c) left it to us.
#include "cli.h"

#include <tavo/webapi_host.h>

#include <json/writer.h>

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

// The answer line on standard output. The host has already logged its own
// failures, and the log reaches standard error too.
int Print(const TAVO::Answer &answer)
{
    std::cout << TAVO::EncodeAnswer(answer) << '\n' << std::flush;
    return std::cout ? ExitCodeFor(answer.error_code) : kExitFailure;
}

TAVO::Answer RunLocally(const tavo_call_args &args, const TAVO::Request &request)
{
    TAVO::ModuleHost host;
    host.LoadDirectory(ModulesDir(args.modules));
    // The same locks as the service's, so that a call here and a request
    // there never run one API's update at once.
    host.SetLockDir(args.lock_dir != nullptr ? args.lock_dir : kDefaultLockDir);
    return host.Call(request);
}

// Parameters the program's front left to us, read by the host's reader,
// go to the service as that reader wrote them back.
int AskService(const char *socket, const TAVO::Request &request)
{
    static_assert(TAVO_HOST_BAD_JSON == TAVO::kHostBadJson);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string params = Json::writeString(writer, request.params);
    return tavo_socket_call(socket, request.api.c_str(), request.method.c_str(), request.version,
                            params.c_str(), 1);
}

} // namespace

int RunCall(const std::vector<std::string> &args)
{
    std::vector<char *> words = Words(args);
    tavo_call_args call;
    char error[512];
    if (!tavo_call_args_read(static_cast<int>(words.size()), words.data(), &call, error,
                             sizeof error))
        return UsageError("call", error);
    if (call.help) {
        std::cout << Usage("call") << "\n" << OptionsHelp() << std::endl;
        return kExitOk;
    }

    TAVO::Request request;
    request.api = call.api;
    request.method = call.method;
    request.version = call.version;
    TAVO::Answer answer;
    if (call.params != nullptr && !TAVO::ParseParams(call.params, request.params, answer))
        return Print(answer);
    if (call.socket != nullptr)
        return AskService(call.socket, request);
    return Print(RunLocally(call, request));
}

} // namespace tavo::cli
