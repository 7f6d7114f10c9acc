// tavo-webapi serve: the web-API host as a service, over HTTP.
#include "http.h"

#include "auth.h"
#include "http_service.h"
#include "listeners.h"
#include "secrets.h"
#include "static_files.h"
#include "stop_signals.h"
#include "webapi/address.h"
#include "webapi/command_line.h"

#include "common/failure.h"

#include <tavo/webapi_host.h>

#include <malloc.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace tavo::http {
namespace {

using cli::kDefaultLockDir;
using cli::kDefaultSocket;
using cli::kExitFailure;
using cli::kExitOk;
using cli::Options;
using cli::ParseOptions;
using cli::Usage;
using cli::UsageError;

// Requests that run at once unless told (--threads). An appliance's API has
// a few clients at a time (its web pages, a script); every request may hold
// a child process, and a burst beyond the bound waits its turn rather than
// start that many children at once on a small device. A host that serves
// many clients at once passes more, up to kMaxThreads.
constexpr unsigned kDefaultThreads = 8;
constexpr unsigned kMaxThreads = 256;
// malloc arenas the threads share: one arena per thread would keep up to a
// few hundred KiB of freed memory for each, and the requests spend their
// time in child processes, not in malloc.
constexpr int kMallocArenas = 2;
// Every connection the daemons take holds a thread: a bound that a 32-bit
// appliance's address space can hold with the threads' stacks.
constexpr unsigned kMaxConnections = 1024;
constexpr unsigned kMaxRequestTimeout = 3600;

// The read-only policy the packages ship, beside the program's share/.
std::string DefaultPolicy()
{
    const std::string root = cli::ProgramRoot();
    return (root.empty() ? std::string("/usr") : root) + "/share/tavo-webapi/read-only.policy";
}

// What --help adds to the usage line.
std::string OptionsHelp()
{
    return "  --modules DIR        the modules to serve (default: the folder beside the program)\n"
           "  --socket PATH        the Unix socket, mode 0660, no token (default " +
           std::string(kDefaultSocket) +
           ")\n"
           "  --listen ADDR:PORT   also on TCP, with the bearer token (repeatable)\n"
           "  --token-file FILE    the bearer token of the TCP listeners: one token of " +
           std::to_string(kMinTokenChars) + " to " + std::to_string(kMaxTokenChars) +
           "\n"
           "                       visible ASCII characters without spaces, optionally followed\n"
           "                       by one newline, in a regular file only its owner can write\n"
           "  --read-only-token-file FILE\n"
           "                       a second token, of the same form: its holder may call only\n"
           "                       the methods the read-only policy lists (others: 403)\n"
           "  --policy FILE        the read-only policy: one \"API METHOD\" pair a line, '#'\n"
           "                       comments (default: " +
           DefaultPolicy() +
           ")\n"
           "  --www DIR            the management page: DIR's files at / (GET, HEAD; no token)\n"
           "  --tls-cert FILE      with --tls-key: the TCP listeners speak HTTPS (TLS 1.2, 1.3)\n"
           "  --tls-key FILE       the certificate's private key, readable by its owner alone\n"
           "  --threads N          requests that run at once, 1 to " +
           std::to_string(kMaxThreads) + " (default " + std::to_string(kDefaultThreads) +
           "); more wait their turn\n"
           "  --lock-dir DIR       the per-API lock files (default " +
           kDefaultLockDir +
           ")\n"
           "  --max-connections N  connections at once, 1 to " +
           std::to_string(kMaxConnections) + " (default " + std::to_string(Limits().connections) +
           "); more wait to be accepted\n"
           "  --max-per-address N  connections at once from one TCP address (default " +
           std::to_string(Limits().per_address) +
           "); more are answered 503\n"
           "  --request-timeout S  seconds for a request to arrive whole, head and body, and\n"
           "                       for an idle connection to stay open (default " +
           std::to_string(Limits().request_timeout.count() / 1000) +
           ")\n"
           "When a connection limit is reached, the connection that has waited longest\n"
           "(at least a second) for a whole request, or idled, is closed to make room.\n"
           "SIGTERM and SIGINT stop it once the requests in progress are answered (a second\n"
           "one: at once). SIGHUP re-reads the token files and the TLS certificate and key\n"
           "for new connections and requests; a file refused leaves the old one in force.\n"
           "SIGUSR1 and SIGUSR2 are ignored. Every method but get is audited in syslog\n"
           "(authpriv).";
}

struct ServeConfig {
    std::string modules_dir;
    std::string lock_dir;
    std::string socket_path;
    bool socket_given = false;
    std::vector<std::string> tcp_addresses;
    SecretFiles secrets;
    std::string policy;
    unsigned threads = kDefaultThreads;
    Limits limits;
    std::string www_dir;
};

// Refusing to start: on standard error for whoever started the service, and
// in the log for whoever looks there later.
int RefuseToStart(const std::string &message)
{
    std::cerr << "tavo-webapi serve: " << message << std::endl;
    syslog(LOG_ERR, "not started: %s", message.c_str());
    return kExitFailure;
}

// A count of 1 to max, in decimal digits only.
bool ParseCount(const std::string &text, unsigned max, unsigned &count)
{
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value < 1 || value > max)
        return false;
    count = static_cast<unsigned>(value);
    return true;
}

// The connection options; false with the usage error's text.
bool ParseLimits(Options &options, Limits &limits, std::string &error)
{
    unsigned seconds = 0;
    if (options.Has("--max-connections") &&
        !ParseCount(options.values["--max-connections"], kMaxConnections, limits.connections))
        return common::Fail(error,
                            "--max-connections must be 1 to " + std::to_string(kMaxConnections));
    if (options.Has("--max-per-address") &&
        !ParseCount(options.values["--max-per-address"], kMaxConnections, limits.per_address))
        return common::Fail(error,
                            "--max-per-address must be 1 to " + std::to_string(kMaxConnections));
    if (options.Has("--request-timeout")) {
        if (!ParseCount(options.values["--request-timeout"], kMaxRequestTimeout, seconds))
            return common::Fail(error, "--request-timeout must be 1 to " +
                                           std::to_string(kMaxRequestTimeout) + " seconds");
        limits.request_timeout = std::chrono::seconds(seconds);
    }
    return true;
}

// Starting with a token that others can read: for whoever started the
// service, and in the log.
void Warn(const std::string &message)
{
    std::cerr << "tavo-webapi serve: warning: " << message << std::endl;
    syslog(LOG_WARNING, "%s", message.c_str());
}

bool BindListeners(const ServeConfig &config, std::vector<Listener> &listeners,
                   SocketFile &socket_file, std::string &error)
{
    if (!TakeHandedIn(listeners, error))
        return false;
    bool unix_handed_in = false;
    for (const Listener &listener : listeners)
        unix_handed_in = unix_handed_in || !listener.tcp;
    // A handed-in Unix socket stands in for the default one.
    if (config.socket_given || !unix_handed_in) {
        Listener listener;
        if (!ListenUnix(config.socket_path, listener, socket_file, error))
            return false;
        listeners.push_back(std::move(listener));
    }
    for (const std::string &text : config.tcp_addresses) {
        net::SocketAddress address;
        if (!net::ParseTcpAddress(text, address, error))
            return false;
        Listener listener;
        listener.fd = net::ListenTcp(address, error);
        if (!listener.fd.Valid())
            return false;
        listener.tcp = true;
        listener.where = net::DescribeLocal(listener.fd.Get());
        listeners.push_back(std::move(listener));
    }
    return true;
}

// With credentials, TCP listeners speak HTTPS, but for a handed-in socket
// named "http"; one named "https" needs them.
bool MarkTls(std::vector<Listener> &listeners, bool tls, std::string &error)
{
    for (Listener &listener : listeners) {
        if (!listener.tcp)
            continue;
        if (listener.name == "https" && !tls)
            return common::Fail(error, listener.where + " is named https: it needs --tls-cert");
        listener.tls = tls && listener.name != "http";
        if (listener.tls)
            listener.where = "https://" + listener.where;
    }
    return true;
}

bool NeedsToken(const std::vector<Listener> &listeners)
{
    for (const Listener &listener : listeners) {
        if (listener.tcp)
            return true;
    }
    return false;
}

std::string Where(const std::vector<Listener> &listeners)
{
    std::string text;
    for (const Listener &listener : listeners)
        text += (text.empty() ? "" : ", ") + listener.where;
    return text;
}

// SIGHUP: what reloading made of each file, one line each.
void Reload(Secrets &secrets)
{
    std::vector<std::string> notes;
    secrets.Reload(notes);
    for (const std::string &note : notes)
        syslog(note.rfind("reload: took", 0) == 0 ? LOG_NOTICE : LOG_WARNING, "%s", note.c_str());
}

// The modules, their locks, the audit trail and the read-only policy.
bool SetUpHost(const ServeConfig &config, TAVO::ModuleHost &host, std::string &error)
{
    if (host.LoadDirectory(config.modules_dir) < 0)
        return common::Fail(error, "cannot read the module directory " + config.modules_dir);
    host.SetLockDir(config.lock_dir);
    // Updates come from afar: their audit lines tell what they changed.
    host.SetAuditReadsBefore(true);
    if (host.LoadReadOnlyPolicy(config.policy, error))
        return true;
    if (!config.secrets.read_only_token.empty())
        return false;
    syslog(LOG_NOTICE, "%s: no method is read-only", error.c_str());
    return true;
}

int RunService(const ServeConfig &config, StopSignals &signals)
{
    std::string error;
    Secrets secrets;
    std::vector<std::string> warnings;
    if (!secrets.Load(config.secrets, warnings, error))
        return RefuseToStart(error);
    for (const std::string &warning : warnings)
        Warn(warning);
    TAVO::ModuleHost host;
    if (!SetUpHost(config, host, error))
        return RefuseToStart(error);

    StaticFiles files;
    if (!config.www_dir.empty() && !files.Open(config.www_dir, error))
        return RefuseToStart(error);

    // Nothing from here on waits: a stop signal can wait for the service to
    // stop gracefully, and a client that finds the socket bound is served.
    if (!signals.Block(error))
        return RefuseToStart(error);
    std::vector<Listener> listeners;
    SocketFile socket_file;
    if (!BindListeners(config, listeners, socket_file, error) ||
        !MarkTls(listeners, secrets.Tls(), error))
        return RefuseToStart(error);
    if (NeedsToken(listeners) && !secrets.HasToken())
        return RefuseToStart("a TCP listener needs --token-file");

    const std::string where = Where(listeners);
    ServiceSettings settings;
    settings.secrets = &secrets;
    settings.threads = config.threads;
    settings.limits = config.limits;
    settings.files = &files;
    HttpService service(host, settings);
    if (!service.Start(listeners, error))
        return RefuseToStart(error);
    syslog(LOG_INFO, "serving %zu routes on %s with %u threads", host.routes().size(),
           where.c_str(), config.threads);
    std::cerr << "tavo-webapi serve: ready on " << where << "; " << host.routes().size()
              << " routes, " << config.threads << " threads" << std::endl;

    const int signal_number = signals.WaitForStop([&secrets] { Reload(secrets); });
    syslog(LOG_INFO, "stopping on %s: finishing the requests in progress",
           strsignal(signal_number));
    signals.StopGracefully([&service] { service.Stop(); }, socket_file);
    socket_file.Remove();
    syslog(LOG_INFO, "stopped");
    return kExitOk;
}

} // namespace

int ServeCommandLine(const std::vector<std::string> &args)
{
    Options options;
    std::string error;
    if (!ParseOptions(args,
                      {"--modules", "--socket", "--listen", "--token-file",
                       "--read-only-token-file", "--policy", "--threads", "--lock-dir",
                       "--max-connections", "--max-per-address", "--request-timeout", "--www",
                       "--tls-cert", "--tls-key"},
                      options, error))
        return UsageError("serve", error);
    if (options.help) {
        std::cout << Usage("serve") << "\n" << OptionsHelp() << std::endl;
        return kExitOk;
    }
    if (!options.positional.empty())
        return UsageError("serve", "too many arguments");

    ServeConfig config;
    if (options.Has("--threads") &&
        !ParseCount(options.values["--threads"], kMaxThreads, config.threads))
        return UsageError("serve", "--threads must be 1 to " + std::to_string(kMaxThreads));
    if (!ParseLimits(options, config.limits, error))
        return UsageError("serve", error);
    config.modules_dir = ModulesDir(options);
    config.lock_dir = options.Has("--lock-dir") ? options.values["--lock-dir"] : kDefaultLockDir;
    config.socket_given = options.Has("--socket");
    config.socket_path = config.socket_given ? options.values["--socket"] : kDefaultSocket;
    config.tcp_addresses = options.All("--listen");
    auto value = [&options](const char *name) {
        return options.Has(name) ? options.values[name] : std::string();
    };
    config.secrets.token = value("--token-file");
    config.secrets.read_only_token = value("--read-only-token-file");
    config.policy = options.Has("--policy") ? value("--policy") : DefaultPolicy();
    config.www_dir = value("--www");
    config.secrets.tls_certificate = value("--tls-cert");
    config.secrets.tls_key = value("--tls-key");
    if (!config.secrets.read_only_token.empty() && config.secrets.token.empty())
        return UsageError("serve", "--read-only-token-file needs --token-file");
    if (config.secrets.tls_certificate.empty() != config.secrets.tls_key.empty())
        return UsageError("serve", "--tls-cert and --tls-key go together");
    if (options.Has("--www") && config.www_dir.empty())
        return UsageError("serve", "--www must not be empty");
    if (options.Has("--lock-dir") && config.lock_dir.empty())
        return UsageError("serve", "--lock-dir must not be empty");

    // A service logs; it has no operator at a terminal once started.
    closelog();
    openlog("tavo-webapi", LOG_PID, LOG_DAEMON);
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, kMallocArenas); // before any thread exists
#endif
    StopSignals signals;
    try {
        return RunService(config, signals);
    } catch (const std::exception &e) {
        return RefuseToStart(std::string("internal failure: ") + e.what());
    }
}

} // namespace tavo::http
