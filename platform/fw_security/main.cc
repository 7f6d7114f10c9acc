// The firewall-security program's entry: the environment's settings and the
// command.
#include "firewall.h"

#include <tavo/tlibc.h>

#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fw {

// Turns a command word into one call whose result is the exit status, after the environment has
// overridden the defaults of the configuration. Log writes a message to standard error with its
// inner line breaks kept, and to syslog as one line, so "a\nb\n" is logged there as "a; b". Fail
// pairs such a message with the status to return, and RunTool runs a child program on given input
// and collects its output.
void Log(int priority, const std::string &message)
{
    std::string text = message;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
    std::string line;
    for (const char c : text) {
        if (c == '\n')
            line += "; ";
        else
            line += c;
    }
    syslog(priority, "%s", line.c_str());
}

int Fail(int status, const std::string &message)
{
    Log(LOG_ERR, message);
    return status;
}

ToolResult RunTool(const std::vector<std::string> &argv, const std::string &input, bool with_errors)
{
    // The pointers borrow the strings of argv, which outlive the call. argv must hold at least the
    // program's name, as args[0] and argv[0] are both used.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const int options = TLIBC_EXEC_WAIT | TLIBC_EXEC_CLOSE_FDS | TLIBC_EXEC_SEARCH_PATH |
                        TLIBC_EXEC_TIMEOUT | TLIBC_EXEC_KEEP_ENV | TLIBC_EXEC_RESET_SIGNALS |
                        (with_errors ? TLIBC_EXEC_STDERR_TO_OUTPUT : 0);
    char *output = nullptr;
    size_t size = 0;
    ToolResult result;
    result.status =
        TLIBCExecPipe(args[0], args.data(), options, input.data(), input.size(), &output, &size);
    if (output != nullptr)
        result.output.assign(output, size);
    std::free(output);
    // A negative status alone does not mean that the program never started; the library's error
    // code tells. The reason is appended to the output, where callers find a tool's own messages.
    if (result.status < 0 && TLIBCErrGet() == TLIBC_E_SPAWN) {
        result.not_found = TLIBCErrorGetErrno() == ENOENT;
        result.output += argv[0] + ": cannot be started: " + std::strerror(TLIBCErrorGetErrno());
    }
    return result;
}

} // namespace fw

namespace {

// The configuration from the environment; false when it is unusable.
bool ReadConfig(fw::Config *config)
{
    if (const char *dir = std::getenv("FW_SECURITY_CONF_DIR"))
        config->conf_dir = dir;
    if (const char *dir = std::getenv("FW_SECURITY_NET_DIR"))
        config->net_dir = dir;
    if (const char *dir = std::getenv("FW_SECURITY_RUN_DIR"))
        config->run_dir = dir;
    if (const char *wait = std::getenv("FW_SECURITY_LOCK_WAIT"))
        config->lock_wait = wait;
    // Digits only: "30" passes, while "", "-1" and "1.5" fail. With the variable unset, the
    // default is checked the same way.
    return !config->lock_wait.empty() &&
           config->lock_wait.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

int main(int argc, char **argv)
{
    openlog(fw::kProgram, 0, LOG_DAEMON);
    // A restore that stops reading its input must not end the run with it.
    signal(SIGPIPE, SIG_IGN);
    fw::Config config;
    if (!ReadConfig(&config))
        return fw::Fail(fw::kUsage, "FW_SECURITY_LOCK_WAIT must be a number of seconds");
    // Without an argument the command is empty, matches nothing below and ends in the usage
    // message.
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "start" || command == "restart")
        return fw::Start(config, command == "restart");
    if (command == "stop")
        return fw::Stop(config);
    // Tested before the plain status, which ignores further arguments and would take this form
    // too.
    if (command == "status" && argc >= 3 && std::strcmp(argv[2], "--counters") == 0)
        return fw::Counters(config);
    if (command == "status")
        return fw::Status(config);
    return fw::Fail(fw::kUsage,
                    std::string("usage: ") + fw::kProgram + " start|stop|restart|status");
}
