/*
 * Holds the run's one set of options and derives from it how often a case is repeated. ParseArgs
 * fills the shared Config in place, and Repetitions reads its scale at each call, so parsing has
 * to come before any count is taken. TimeOnce supplies the measured seconds that IterationsFor
 * turns into a loop length.
 */
#include "requests_settings.h"

#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace requests {

Config &Settings()
{
    static Config config;
    return config;
}

int Repetitions(int base)
{
    // A base of 21 at scale 0.1 rounds to 2 and is raised to 3.
    return std::max(3, static_cast<int>(std::lround(base * Settings().scale)));
}

int IterationsFor(double op, double target)
{
    // For 0.002 s an operation and a target of 0.1 s this gives 50. The 1e-6 keeps a zero time
    // from dividing, and 200 caps very quick operations.
    return static_cast<int>(std::clamp(std::lround(target / std::max(op, 1e-6)), 1L, 200L));
}

int ShortRepetitions(double repetition_seconds, double budget)
{
    // The default budget of 1 s with repetitions of 0.007 s gives 143. The clamp comes before the
    // scale, so a scaled count can leave 21 to 201.
    return Repetitions(
        static_cast<int>(std::clamp(std::lround(budget / repetition_seconds), 21L, 201L)));
}

double TimeOnce(const std::function<void()> &op)
{
    const auto start = bench::Clock::now();
    op();
    return bench::Seconds(bench::Clock::now() - start);
}

bool ParseArgs(int argc, char **argv)
{
    Config &config = Settings();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last word standing alone is refused before its name is
        // looked at.
        if (i + 1 >= argc) {
            std::cerr << "bench_requests: " << arg << " needs a value" << std::endl;
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--modules")
            config.modules = value;
        else if (arg == "--webapi")
            config.webapi = value;
        else if (arg == "--peer-script")
            config.peer_script = value;
        else if (arg == "--lock-dir")
            config.lock_dir = value;
        else if (arg == "--run-dir")
            config.run_dir = value;
        else if (arg == "--scale")
            config.scale = std::strtod(value.c_str(), nullptr);
        else if (arg == "--phases") {
            // The list replaces the default set of phases instead of adding to it.
            config.phases.clear();
            std::istringstream list(value);
            for (std::string phase; std::getline(list, phase, ',');)
                config.phases.insert(phase);
        } else {
            std::cerr << "bench_requests: unknown option " << arg << std::endl;
            return false;
        }
    }
    if (config.modules.empty() || config.webapi.empty() || config.peer_script.empty() ||
        config.run_dir.empty()) {
        std::cerr
            << "usage: bench_requests --modules DIR --webapi PROGRAM --peer-script PATH --run-dir DIR "
               "[--lock-dir DIR] [--scale F] [--phases status,size,update,floor,table,counters]"
            << std::endl;
        return false;
    }
    return config.scale > 0;
}

} // namespace requests
