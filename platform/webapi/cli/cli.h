// The tavo-webapi program: one function per subcommand.
#ifndef PLATFORM_WEBAPI_CLI_CLI_H
#define PLATFORM_WEBAPI_CLI_CLI_H

#include "webapi/command_line.h"

#include <string>
#include <vector>

namespace tavo::cli {

// Each takes the words after its name and returns the program's exit status.
int RunCall(const std::vector<std::string> &args);
int RunRoutes(const std::vector<std::string> &args);
// serve: loads the HTTP library (http/http.h) and hands it the arguments.
int RunServe(const std::vector<std::string> &args);

} // namespace tavo::cli

#endif // PLATFORM_WEBAPI_CLI_CLI_H
