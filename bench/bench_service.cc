// What the service adds to a request: status and settings queries over HTTP
// to a running `tavo-webapi serve`, on its Unix socket and on loopback TCP
// with the bearer token, from 1 and from 32 concurrent clients, against the
// same requests run in this process (one thread, or 32 threads calling
// ModuleHost::Call; the service started with --threads 32 to match). The
// three ways take turns in rounds, each round in another order, and the
// figures are medians and percentiles over all rounds. Also the service's
// resident memory, idle and under the load.
//
// Each client keeps one connection alive (bench_http.h).
//
// The 1-client rows also time a bare request to another process: one byte
// over a Unix socket to a server of a few lines that runs the same request
// with a module host of its own and answers one byte. No service can be
// cheaper than that; what it costs beyond in-process is the machine's price
// of waking a client that sleeps while the request runs, and the HTTP rows
// are set beside it too, to show what is the service's own.
//
// The 1-client rounds run twice: once with the scheduler free to place every
// thread, once with this thread, the bare server, every thread of the
// service and the children they start on one CPU, as on a single-core
// appliance. Across CPUs the client sleeps on one CPU while its request runs
// on another, and on a virtual machine whose idle CPUs halt, waking it costs
// about as much as the service does, and it changes from run to run with
// where the scheduler puts the client. On one CPU that price is gone from
// both sides and what remains is the work of the service itself: the goal
// rows are those, the rows across CPUs are shown beside them.
//
// Usage: bench_service --webapi PROGRAM --modules DIR --run-dir DIR [--port N] [--scale F]
// Runs inside the emulated appliance; prints result rows on standard output.
#include "bench_http.h"
#include "bench_support.h"
#include "common/unique_fd.h"
#include "device_names.h"

#include <tavo/webapi_host.h>

#include <json/value.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

using bench::Clock;
using bench::CpuSets;
using bench::Endpoint;
using bench::Goal;
using bench::HttpClient;

using appliance::kSettingsApi;
using appliance::kStatusApi;
constexpr char kLockDir[] = "/run/tavo-webapi"; // the service's default
constexpr int kClients = 32;

struct Config {
    std::string webapi;
    std::string modules;
    std::string run_dir;
    int port = 18080;
    double scale = 1.0;
};

int Scaled(const Config &config, int base)
{
    return std::max(3, static_cast<int>(std::lround(base * config.scale)));
}

enum class Way { kInProcess, kBare, kUnix, kTcp };
enum class Cpus { kAcross, kOne };
const Way kSequentialWays[] = {Way::kInProcess, Way::kBare, Way::kUnix, Way::kTcp};
const Way kConcurrentWays[] = {Way::kInProcess, Way::kUnix, Way::kTcp};

struct Query {
    const char *name;
    TAVO::Request request;
    std::string envelope;
};

// The bare server: a child process that, for each byte i it reads, runs
// queries[i] and writes back one byte, 0 when the request succeeded. It is
// forked before this process has any thread.
class BareServer {
public:
    BareServer(const std::string &modules, const std::vector<Query> &queries)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(pair[0]);
            Serve(pair[1], modules, queries);
        }
        ::close(pair[1]);
        fd_.Reset(pair[0]);
    }
    ~BareServer()
    {
        fd_.Reset(); // its read ends, and so does it
        ::waitpid(pid_, nullptr, 0);
    }
    BareServer(const BareServer &) = delete;
    BareServer &operator=(const BareServer &) = delete;

    pid_t pid() const { return pid_; }

    void Ask(size_t query) const
    {
        unsigned char byte = static_cast<unsigned char>(query);
        if (::write(fd_.Get(), &byte, 1) != 1 || ::read(fd_.Get(), &byte, 1) != 1 || byte != 0)
            throw std::runtime_error("the bare server failed query " + std::to_string(query));
    }

private:
    [[noreturn]] static void Serve(int fd, const std::string &modules,
                                   const std::vector<Query> &queries)
    {
        TAVO::ModuleHost host;
        host.LoadDirectory(modules);
        host.SetLockDir(kLockDir);
        unsigned char byte;
        while (::read(fd, &byte, 1) == 1) {
            const bool ok =
                byte < queries.size() && host.Call(queries[byte].request).error_code == 0;
            byte = ok ? 0 : 1;
            if (::write(fd, &byte, 1) != 1)
                break;
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    tavo::common::UniqueFd fd_;
};

// Does one request of a query one way; one per client thread.
class Requester {
public:
    Requester(TAVO::ModuleHost &host, const Endpoint &endpoint, Way way, const Query &query,
              const BareServer *bare = nullptr, size_t index = 0)
        : host_(host), query_(query), bare_(way == Way::kBare ? bare : nullptr), index_(index)
    {
        if (way == Way::kUnix || way == Way::kTcp)
            client_ = std::make_unique<HttpClient>(endpoint, way == Way::kTcp, query.envelope);
    }

    void Once()
    {
        if (client_) {
            client_->Post();
            return;
        }
        if (bare_ != nullptr) {
            bare_->Ask(index_);
            return;
        }
        const TAVO::Answer answer = host_.Call(query_.request);
        if (answer.error_code != 0)
            throw std::runtime_error(std::string(query_.name) + " answered " +
                                     TAVO::EncodeAnswer(answer));
    }

private:
    TAVO::ModuleHost &host_;
    const Query &query_;
    const BareServer *bare_;
    const size_t index_;
    std::unique_ptr<HttpClient> client_;
};

// The largest resident size (kB) of a process while it is watched.
class RssWatch {
public:
    explicit RssWatch(pid_t pid)
        : thread_([this, pid] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!done_) {
                  peak_ = std::max(peak_, bench::ProcStatusKb(pid, "VmRSS"));
                  wake_.wait_for(lock, std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~RssWatch() { Stop(); }
    RssWatch(const RssWatch &) = delete;
    RssWatch &operator=(const RssWatch &) = delete;

    long Stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return peak_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    long peak_ = 0;
    std::thread thread_;
};

struct Samples {
    std::vector<double> latencies;   // seconds, every request
    std::vector<double> throughputs; // requests per second, one per round
};

// count requests one after the other.
void Sequential(Requester &requester, int count, Samples &samples)
{
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        requester.Once();
        samples.latencies.push_back(bench::Seconds(Clock::now() - start));
    }
}

// kClients threads, each doing count requests on a requester of its own,
// started together.
void Concurrent(TAVO::ModuleHost &host, const Endpoint &endpoint, Way way, const Query &query,
                int count, Samples &samples)
{
    std::vector<std::unique_ptr<Requester>> requesters;
    for (int i = 0; i < kClients; ++i)
        requesters.push_back(std::make_unique<Requester>(host, endpoint, way, query));
    for (auto &requester : requesters)
        requester->Once(); // connected, not timed
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::string> errors(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            try {
                for (int n = 0; n < count; ++n) {
                    const auto start = Clock::now();
                    requesters[static_cast<size_t>(i)]->Once();
                    latencies[static_cast<size_t>(i)].push_back(
                        bench::Seconds(Clock::now() - start));
                }
            } catch (const std::exception &e) {
                errors[static_cast<size_t>(i)] = e.what();
            }
        });
    }
    const auto start = Clock::now();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread &thread : threads)
        thread.join();
    const double elapsed = bench::Seconds(Clock::now() - start);
    for (const std::string &error : errors) {
        if (!error.empty())
            throw std::runtime_error(error);
    }
    for (const auto &each : latencies)
        samples.latencies.insert(samples.latencies.end(), each.begin(), each.end());
    samples.throughputs.push_back(kClients * count / elapsed);
}

const char *WayName(Way way)
{
    switch (way) {
    case Way::kInProcess: return "in-process";
    case Way::kBare: return "A bare request to another process";
    case Way::kUnix: return "HTTP over the Unix socket";
    case Way::kTcp: return "HTTP over loopback TCP";
    }
    return "?";
}

std::string Latency(const Samples &samples)
{
    return "p50 " + bench::Duration(bench::Percentile(samples.latencies, 0.5)) + ", p99 " +
           bench::Duration(bench::Percentile(samples.latencies, 0.99));
}

std::string Throughput(const Samples &samples)
{
    return bench::Fixed(bench::Median(samples.throughputs), 0) + " req/s; " + Latency(samples);
}

Query MakeQuery(const char *name, const char *api, const char *adapter)
{
    Query query;
    query.name = name;
    query.request.api = api;
    query.request.method = "get";
    if (*adapter != '\0')
        query.request.params["adapter"] = adapter;
    query.envelope = bench::Envelope(api, "get", adapter);
    return query;
}

// What the rounds measured: the 1-client samples by query, CPUs and way, the
// 32-client ones by query and way, and the service's peak under that load.
struct Measured {
    std::map<std::tuple<std::string, Cpus, Way>, Samples> one;
    std::map<std::pair<std::string, Way>, Samples> many;
    long load_kb = 0;
};

// Everything the rounds use: the bare server, the in-process host and the
// service, started in that order (the bare server forks before any thread).
struct Setup {
    explicit Setup(const Config &config)
        : queries{MakeQuery("status", kStatusApi, ""),
                  MakeQuery("settings", kSettingsApi, "br-lan")},
          bare(config.modules, queries)
    {
        if (host.LoadDirectory(config.modules) < 1)
            throw std::runtime_error("no module loaded from " + config.modules);
        host.SetLockDir(kLockDir);
        endpoint.port = config.port;
        // As many requests at once as the in-process side has threads: the
        // 32-client rows compare the same concurrency, not the service's
        // default bound (8) with 32 threads.
        service = std::make_unique<bench::Service>(config.webapi, config.modules, config.run_dir,
                                                   endpoint, queries[0].envelope, kClients);
    }

    const std::vector<Query> queries;
    const BareServer bare;
    TAVO::ModuleHost host;
    Endpoint endpoint;
    std::unique_ptr<bench::Service> service;
};

// Every way once in a while, then the service left alone.
void Warm(Setup &setup)
{
    for (size_t q = 0; q < setup.queries.size(); ++q) {
        for (Way way : kSequentialWays) {
            Requester requester(setup.host, setup.endpoint, way, setup.queries[q], &setup.bare, q);
            Samples ignored;
            Sequential(requester, 10, ignored);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// This thread, the bare server and every thread of the service onto cpus.
void PlaceAll(const Setup &setup, const cpu_set_t &cpus)
{
    bench::Place(0, cpus);
    bench::Place(setup.bare.pid(), cpus);
    bench::Place(setup.service->pid(), cpus);
}

// The 1-client rounds of query q, across CPUs and on one. Short blocks, and
// many: the ways take turns every few milliseconds, so that a slow spell of
// the machine falls on all of them alike. With 24 blocks of 15 the bare
// request moved between 0.90 and 1.07 times in-process from run to run, and
// every HTTP row with it.
void MeasureOne(Setup &setup, size_t q, int rounds, const CpuSets &cpus, Measured &measured)
{
    const int block = 5;
    const Query &query = setup.queries[q];
    std::vector<std::unique_ptr<Requester>> requesters;
    for (Way way : kSequentialWays)
        requesters.push_back(
            std::make_unique<Requester>(setup.host, setup.endpoint, way, query, &setup.bare, q));
    const size_t ways = std::size(kSequentialWays);
    for (Cpus where : {Cpus::kAcross, Cpus::kOne}) {
        PlaceAll(setup, where == Cpus::kOne ? cpus.one : cpus.all);
        for (int round = 0; round < rounds; ++round) {
            for (size_t k = 0; k < ways; ++k) {
                const size_t at = (k + static_cast<size_t>(round)) % ways;
                Sequential(*requesters[at], block,
                           measured.one[{query.name, where, kSequentialWays[at]}]);
            }
        }
    }
    PlaceAll(setup, cpus.all);
}

// The 32-client rounds of query, the service's memory watched during its own.
void MeasureMany(Setup &setup, const Query &query, int rounds, Measured &measured)
{
    const int per_client = 8;
    const size_t ways = std::size(kConcurrentWays);
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < ways; ++k) {
            const Way way = kConcurrentWays[(k + static_cast<size_t>(round)) % ways];
            std::unique_ptr<RssWatch> watch;
            if (way != Way::kInProcess)
                watch = std::make_unique<RssWatch>(setup.service->pid());
            Concurrent(setup.host, setup.endpoint, way, query, per_client,
                       measured.many[{query.name, way}]);
            if (watch)
                measured.load_kb = std::max(measured.load_kb, watch->Stop());
        }
    }
}

double P50(const Samples &samples) { return bench::Percentile(samples.latencies, 0.5); }

// The 1-client rows of query: the bare request and each HTTP way against
// in-process, and across CPUs against the bare request too.
void ReportOne(const Query &query, const Measured &measured)
{
    const Goal within10{Goal::kAtMost, 1.10, "≤ 1.10×"};
    const Goal none{Goal::kNone, 0, ""};
    for (Cpus where : {Cpus::kOne, Cpus::kAcross}) {
        const std::string setting = std::string(", 1 client, ") + query.name + " query, " +
                                    (where == Cpus::kOne ? "all on one CPU" : "across CPUs") +
                                    " (p50)";
        const Samples &local = measured.one.at({query.name, where, Way::kInProcess});
        const Samples &bare_one = measured.one.at({query.name, where, Way::kBare});
        bench::Row(std::string(WayName(Way::kBare)) +
                       " (one byte over a Unix socket) vs in-process" + setting,
                   Latency(bare_one), Latency(local), P50(bare_one) / P50(local), none);
        for (Way way : {Way::kUnix, Way::kTcp}) {
            const Samples &http = measured.one.at({query.name, where, way});
            // Across CPUs the figures move with where the scheduler puts
            // the client and how long its CPU takes to wake: they are
            // shown, and the goal is held on one CPU.
            bench::Row(std::string(WayName(way)) + " vs in-process" + setting, Latency(http),
                       Latency(local), P50(http) / P50(local),
                       where == Cpus::kOne ? within10 : none);
            if (where == Cpus::kAcross)
                bench::Row(std::string(WayName(way)) + " vs the bare request to another process" +
                               setting,
                           Latency(http), Latency(bare_one), P50(http) / P50(bare_one), none);
        }
    }
}

// The 32-client throughput rows of query.
void ReportMany(const Query &query, const Measured &measured)
{
    const Samples &local = measured.many.at({query.name, Way::kInProcess});
    for (Way way : {Way::kUnix, Way::kTcp}) {
        const Samples &http = measured.many.at({query.name, way});
        bench::Row(std::string(WayName(way)) + ", 32 clients vs in-process, 32 threads, " +
                       query.name + " query (throughput)",
                   Throughput(http), Throughput(local),
                   bench::Median(http.throughputs) / bench::Median(local.throughputs),
                   Goal{Goal::kAtLeast, 0.80, "≥ 0.80×"});
    }
}

void ReportMemory(long idle_kb, long load_kb, long peak_kb)
{
    bench::InfoRow("Service resident memory, idle (VmRSS)",
                   bench::MiB(static_cast<double>(idle_kb)));
    bench::Row("Service resident memory under the 32-client load (peak VmRSS; VmHWM " +
                   bench::MiB(static_cast<double>(peak_kb)) + ")",
               bench::MiB(static_cast<double>(load_kb)), "—", "—", "< 16 MiB",
               std::max(load_kb, peak_kb) < 16 * 1024);
}

int Run(const Config &config)
{
    Setup setup(config);
    Warm(setup);
    const long idle_kb = bench::ProcStatusKb(setup.service->pid(), "VmRSS");
    const CpuSets cpus;
    Measured measured;
    for (size_t q = 0; q < setup.queries.size(); ++q) {
        MeasureOne(setup, q, Scaled(config, 72), cpus, measured);
        MeasureMany(setup, setup.queries[q], Scaled(config, 4), measured);
    }
    const long peak_kb = bench::ProcStatusKb(setup.service->pid(), "VmHWM");
    for (const Query &query : setup.queries)
        ReportOne(query, measured);
    for (const Query &query : setup.queries)
        ReportMany(query, measured);
    ReportMemory(idle_kb, measured.load_kb, peak_kb);
    return 0;
}

bool ParseArgs(int argc, char **argv, Config &config)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--webapi")
            config.webapi = value;
        else if (arg == "--modules")
            config.modules = value;
        else if (arg == "--run-dir")
            config.run_dir = value;
        else if (arg == "--port")
            config.port = std::atoi(value.c_str());
        else if (arg == "--scale")
            config.scale = std::strtod(value.c_str(), nullptr);
        else
            return false;
    }
    return argc % 2 == 1 && !config.webapi.empty() && !config.modules.empty() &&
           !config.run_dir.empty() && config.port > 0 && config.scale > 0;
}

} // namespace

int main(int argc, char **argv)
{
    Config config;
    if (!ParseArgs(argc, argv, config)) {
        std::cerr
            << "usage: bench_service --webapi PROGRAM --modules DIR --run-dir DIR [--port N] [--scale F]"
            << std::endl;
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return Run(config);
    } catch (const std::exception &e) {
        std::cerr << "bench_service: " << e.what() << std::endl;
        return 1;
    }
}
