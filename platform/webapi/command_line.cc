// What the commands share (command_line.h).
#include "command_line.h"

#include <filesystem>
#include <iostream>
#include <system_error>

namespace tavo::cli {
namespace {

namespace fs = std::filesystem;

// clang-format off
const std::map<std::string, std::string> kUsage = {
    {"call", "tavo-webapi call [--modules DIR] [--lock-dir DIR] [--socket PATH] [--version N] API METHOD "
             "[PARAMS_JSON]"},
    {"routes", "tavo-webapi routes [--modules DIR]"},
    {"serve", "tavo-webapi serve [--modules DIR] [--socket PATH] [--listen ADDR:PORT]... "
              "[--token-file FILE [--read-only-token-file FILE]] [--policy FILE] [--www DIR] [--tls-cert FILE --tls-key FILE] [--threads N] "
              "[--lock-dir DIR] [--max-connections N] [--max-per-address N] [--request-timeout S]"},
};
// clang-format on

// Where an installed appliance keeps its modules when the program cannot
// tell where it runs from.
const char kFallbackModulesDir[] = "/usr/lib/webapi";

} // namespace

// Both an empty command and a name the table lacks fall through to the full list, in the map's
// alphabetical order. Only the first line gets "usage: "; later ones get seven spaces, the same
// width, so that the commands line up. The last line has no newline, which UsageError supplies.
std::string Usage(const std::string &command)
{
    const auto it = kUsage.find(command);
    if (it != kUsage.end())
        return "usage: " + it->second;
    std::string text;
    for (const auto &entry : kUsage)
        text += (text.empty() ? "usage: " : "       ") + entry.second + "\n";
    return text + "       tavo-webapi --help";
}

int UsageError(const std::string &command, const std::string &message)
{
    std::cerr << "tavo-webapi" << (command.empty() ? "" : " " + command) << ": " << message << "\n"
              << Usage(command) << std::endl;
    return kExitFailure;
}

namespace {

// The name of an option word, without any "=VALUE".
std::string OptionName(const std::string &word) { return word.substr(0, word.find('=')); }

} // namespace

// Results are added to options, which is not cleared first. After a false return it still holds
// the words read before the bad one, so a caller must look at the result before using it.
bool ParseOptions(const std::vector<std::string> &args, const std::set<std::string> &valued,
                  Options &options, std::string &error)
{
    bool ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        // A lone "-" and an empty word count as arguments, not options. After "--" even a word
        // such as "--help" lands here.
        if (ended || word.size() < 2 || word[0] != '-') {
            options.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            ended = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            options.help = true;
            continue;
        }
        const std::string name = OptionName(word);
        if (valued.count(name) == 0) {
            error = "unknown option " + name;
            return false;
        }
        std::string value;
        // The name ends at the first '=', so "--socket=a=b" gives "--socket" the value "a=b", and
        // "--socket=" gives it an empty value rather than taking the next word.
        if (name.size() < word.size()) {
            value = word.substr(name.size() + 1);
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it looks like: in "--socket --help" the value is
            // "--help", and no help is asked for. The increment keeps the loop from reading it
            // again.
            value = args[++i];
        } else {
            error = "option " + name + " needs a value";
            return false;
        }
        options.values[name] = value;
        options.repeated[name].push_back(value);
    }
    return true;
}

std::string ProgramRoot()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // The program lies in bin/ of its root.
    return ec ? std::string() : self.parent_path().parent_path().string();
}

std::string ModulesDir(const Options &options)
{
    if (options.Has("--modules"))
        return options.values.at("--modules");
    // An empty root means the link could not be read. Without this test the paths below would be
    // relative to the working directory.
    const fs::path root = ProgramRoot();
    if (root.empty())
        return kFallbackModulesDir;
    std::error_code ec;
    // With ec given, a failed lookup counts as no directory instead of throwing. For a root of
    // /usr without /usr/modules the result is /usr/lib/webapi, returned without checking that it
    // exists.
    if (fs::is_directory(root / "modules", ec))
        return (root / "modules").string();
    return (root / "lib" / "webapi").string();
}

} // namespace tavo::cli
