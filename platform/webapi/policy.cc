// The read-only role's policy: which methods a read-only caller may call,
// declared by the host's own file rather than guessed from a method's name.
#include "internal.h"

#include <fstream>
#include <sstream>

namespace TAVO {

bool ReadOnlyPolicy::Load(const std::string &path, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the read-only policy " + path;
        return false;
    }
    std::set<std::pair<std::string, std::string>> pairs;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string api;
        std::string method;
        std::string rest;
        if (!(words >> api) || api[0] == '#')
            continue;
        if (!(words >> method) || (words >> rest)) {
            error = "the read-only policy " + path + ", line " + std::to_string(number) +
                    ": not one API and one method";
            return false;
        }
        pairs.emplace(api, method);
    }
    if (in.bad()) {
        error = "cannot read the read-only policy " + path;
        return false;
    }
    pairs_ = std::move(pairs);
    return true;
}

bool ReadOnlyPolicy::Allows(const std::string &api, const std::string &method) const
{
    return pairs_.count({api, method}) != 0;
}

} // namespace TAVO
