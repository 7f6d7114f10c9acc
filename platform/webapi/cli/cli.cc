// What the subcommands share: options, usage and the modules folder.
#include "cli.h"

#include "options.h"
#include "program_root.h"

#include <climits>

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
              "[--token-file FILE] [--www DIR] [--tls-cert FILE --tls-key FILE] [--threads N] "
              "[--lock-dir DIR] [--max-connections N] [--max-per-address N] [--request-timeout S]"},
};
// clang-format on

// Where an installed appliance keeps its modules when the program cannot
// tell where it runs from.
const char kFallbackModulesDir[] = "/usr/lib/webapi";

} // namespace

// An unknown command gets the same full list as "", since both miss in kUsage.
std::string Usage(const std::string &command)
{
    const auto it = kUsage.find(command);
    if (it != kUsage.end())
        return "usage: " + it->second;
    std::string text;
    // The map goes in name order: call, routes, serve. The first line gets "usage: " and the
    // others seven blanks, the same width, so that the commands line up.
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

// The cast only meets the type of an argv; the strings still belong to args. No null pointer is
// added at the end, so a reader must be told the count.
std::vector<char *> Words(const std::vector<std::string> &args)
{
    std::vector<char *> words;
    // The loop takes references: with a copy for each turn, the pointers would outlive their
    // strings.
    for (const std::string &arg : args)
        words.push_back(const_cast<char *>(arg.c_str()));
    return words;
}

// On false, error holds the message and options keeps whatever was read before the bad word, so a
// caller should not use it then.
bool ParseOptions(const std::vector<std::string> &args, const std::set<std::string> &valued,
                  Options &options, std::string &error)
{
    std::vector<char *> words = Words(args);
    std::vector<const char *> names;
    for (const std::string &name : valued)
        names.push_back(name.c_str());
    // The C reader is given no count of the names, so the list needs this null pointer as its end.
    names.push_back(nullptr);

    tavo_options reader;
    tavo_options_begin(&reader, static_cast<int>(words.size()), words.data(), names.data());
    for (tavo_option o = tavo_options_next(&reader); o.kind != TAVO_OPTION_END;
         o = tavo_options_next(&reader)) {
        if (o.kind == TAVO_OPTION_ARGUMENT) {
            options.positional.push_back(o.value);
        } else if (o.kind == TAVO_OPTION_HELP) {
            options.help = true;
        } else if (o.kind == TAVO_OPTION_VALUED) {
            // The length decides where the name ends, as o.name need not be terminated there.
            const std::string name(o.name, o.name_length);
            // After "--listen A --listen B", values holds B alone and repeated holds A and B, so
            // an option that may be given several times must be read through All().
            options.values[name] = o.value;
            options.repeated[name].push_back(o.value);
        } else {
            char text[512];
            tavo_option_error(&o, text, sizeof text);
            error = text;
            return false;
        }
    }
    return true;
}

// Failure becomes an empty string, which ModulesDir tests for before it builds a path.
std::string ProgramRoot()
{
    char root[PATH_MAX];
    return tavo_program_root(root, sizeof root) ? std::string(root) : std::string();
}

std::string ModulesDir(const Options &options)
{
    const auto given = options.values.find("--modules");
    return ModulesDir(given != options.values.end() ? given->second.c_str() : nullptr);
}

std::string ModulesDir(const char *given)
{
    // Only nullptr means not given: an empty --modules value is returned as it is, without falling
    // back to the folders below.
    if (given != nullptr)
        return given;
    const fs::path root = ProgramRoot();
    if (root.empty())
        return kFallbackModulesDir;
    // With an error_code, is_directory answers false instead of throwing when the folder is
    // missing or can't be examined, and the choice falls to lib/webapi.
    std::error_code ec;
    if (fs::is_directory(root / "modules", ec))
        return (root / "modules").string();
    // This path is returned without a look at the disk. A root of /usr gives /usr/lib/webapi.
    return (root / "lib" / "webapi").string();
}

} // namespace tavo::cli
