/*
 * Keeps two endings of a run apart: a check that does not hold traps in Fail, while trouble with
 * files, folders or allocation prints its cause in Stop and aborts. Scratch chooses a parent
 * folder through Base, creates its own folder there and builds paths inside it. WriteFile and
 * ReadFile pass the work to the test helpers and turn their runtime errors into Stop, so no such
 * exception reaches a target.
 */
#include "fuzz_support.h"

#include "files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace fuzz {
namespace {

[[noreturn]] void Stop(const std::string &message)
{
    std::fprintf(stderr, "fuzz: cannot go on: %s (the machine, not a finding)\n", message.c_str());
    std::abort();
}

// Reads errno, so call it right after the failure, before another call can change the value.
[[noreturn]] void Environment(const std::string &what) { Stop(what + ": " + std::strerror(errno)); }

// Accepts null, which getenv returns for an unset variable. Creating entries in a folder takes
// both write and search permission.
bool UsableDir(const char *dir)
{
    struct stat st;
    return dir != nullptr && *dir != '\0' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
           access(dir, W_OK | X_OK) == 0;
}

std::string Base()
{
    if (UsableDir("/dev/shm"))
        return "/dev/shm";
    const char *tmp = std::getenv("TMPDIR");
    return UsableDir(tmp) ? tmp : "/tmp";
}

} // namespace

void Fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    __builtin_trap();
}

Scratch::Scratch()
{
    std::string pattern = Base() + "/tavo-fuzz.XXXXXX";
    // mkdtemp overwrites the six X in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        Environment("mkdtemp " + pattern);
    dir_ = pattern;
}

Scratch::~Scratch()
{
    // Replacement files of a write cut short are named after their target,
    // so everything in the folder is removed, not only the names handed out.
    if (DIR *dir = opendir(dir_.c_str())) {
        // The listing is finished before the first unlink, so the folder does not change while it
        // is being read.
        std::vector<std::string> names;
        while (const dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
        for (const auto &name : names)
            unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
}

std::string Scratch::Path(const char *name) const { return dir_ + "/" + name; }

void WriteFile(const std::string &path, const void *data, size_t size)
{
    try {
        testsupport::WriteFile(path, std::string(static_cast<const char *>(data), size));
    } catch (const std::runtime_error &e) {
        Stop(e.what());
    }
}

std::string ReadFile(const std::string &path)
{
    try {
        return testsupport::ReadExistingFile(path);
    } catch (const std::runtime_error &e) {
        Stop(e.what());
    }
}

Hash::Hash(int slots) : hash_(TLIBCSzHashAlloc(slots))
{
    if (hash_ == nullptr)
        Environment("TLIBCSzHashAlloc");
}

List::List(int slots) : list_(TLIBCSzListAlloc(slots))
{
    if (list_ == nullptr)
        Environment("TLIBCSzListAlloc");
}

} // namespace fuzz
