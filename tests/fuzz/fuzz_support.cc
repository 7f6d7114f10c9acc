/*
 * Gives the fuzz targets a scratch folder, whole-file reads and writes, and owners for the
 * library's containers. Two ways to stop are kept apart: a check that does not hold traps, while a
 * failing system call or allocation prints errno and aborts. Scratch picks its base folder when it
 * is constructed, and from then on only joins names to the folder it made.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {
namespace {

// The reason is taken from errno, so call this right after the failure, before another call can
// change it.
[[noreturn]] void Environment(const std::string &what)
{
    std::fprintf(stderr, "fuzz: cannot go on: %s: %s (the machine, not a finding)\n", what.c_str(),
                 std::strerror(errno));
    std::abort();
}

bool UsableDir(const char *dir)
{
    struct stat st;
    // The null test comes first because getenv gives null for an unset TMPDIR. Making files in a
    // folder takes both write and search permission.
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
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string; afterwards it
    // holds the real folder name.
    std::string pattern = Base() + "/tavo-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        Environment("mkdtemp " + pattern);
    dir_ = pattern;
}

Scratch::~Scratch()
{
    // Replacement files of a write cut short are named after their target,
    // so everything in the folder is removed, not only the names handed out.
    if (DIR *dir = opendir(dir_.c_str())) {
        // The names are collected first, so that the folder does not change while readdir walks
        // it.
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
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Environment("open " + path);
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. With
        // size 0 it is never entered and the file stays empty.
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Environment("write " + path);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    if (close(fd) != 0)
        Environment("close " + path);
}

std::string ReadFile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Environment("open " + path);
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Environment("read " + path);
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

// Aborting on null means that a constructed owner starts with a container.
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
