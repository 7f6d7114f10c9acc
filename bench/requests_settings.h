// What every part of bench_requests shares: the device's names, the run's
// settings from its command line, and how many repetitions a case gets.
#ifndef BENCH_REQUESTS_SETTINGS_H
#define BENCH_REQUESTS_SETTINGS_H

#include "device_names.h"

#include <cstddef>
#include <functional>
#include <set>
#include <string>

namespace requests {

using appliance::kConfDir;
using appliance::kCountersApi;
using appliance::kScript;
using appliance::kSettingsApi;
using appliance::kStatusApi;

constexpr char kDump[] = "/sbin/iptables-save";
constexpr char kAdapter[] = "br-lan";
constexpr const char *kSwitchKeys[] = {"pptp_passthrough_enable", "ipsec_passthrough_enable",
                                       "l2tp_passthrough_enable"};

struct Config {
    std::string modules;
    std::string webapi;
    std::string peer_script;
    std::string lock_dir = "/run/tavo-webapi";
    std::string run_dir;
    double scale = 1.0;
    std::set<std::string> phases = {"status", "size", "update", "floor", "table", "counters"};
};

// The run's settings, as ParseArgs left them.
Config &Settings();
// The options after Google Benchmark took its own; false, with a message on
// standard error, when they do not make a run.
bool ParseArgs(int argc, char **argv);

// base repetitions at the run's scale, at least 3.
int Repetitions(int base);
// Iterations of one repetition: about target seconds of an operation that
// takes op seconds, at least one.
int IterationsFor(double op, double target);

// Short repetitions, and many: the cases of a phase then take turns every
// few milliseconds, so that the slow spells of a shared machine fall on the
// two sides of a ratio alike (with repetitions of 50 ms the ratio of the
// same build moved between 0.84 and 1.19 from run to run). About budget
// seconds of each case.
constexpr double kShortRepetition = 0.007;
int ShortRepetitions(double repetition_seconds, double budget = 1.0);

// Seconds that one run of op took.
double TimeOnce(const std::function<void()> &op);

} // namespace requests

#endif // BENCH_REQUESTS_SETTINGS_H
