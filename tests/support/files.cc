/*
 * Reads, writes, lists and removes files through plain POSIX calls. Both readers share one loop
 * that retries interrupted reads and differ only in how they take a failure: one returns what it
 * has, the other throws. Writing goes through open, write, fchmod and close, each checked, and
 * Fail turns errno into the exception's text. Removal recurses over the directory listing and
 * passes over errors silently.
 */
#include "files.h"

#include "common/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

using tavo::common::UniqueFd;

// Reads errno, so it has to be called straight after the call that failed.
[[noreturn]] void Fail(const std::string &what, const std::string &path)
{
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Reads to the end; false, errno set, when a read failed.
bool ReadAll(int fd, std::string *into)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            into->append(buf, static_cast<size_t>(n));
    }
}

} // namespace

std::string ReadFile(const std::string &path)
{
    std::string content;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A read that fails midway is not reported: the bytes read before it are returned.
    if (fd.Valid())
        ReadAll(fd.Get(), &content);
    return content;
}

std::string ReadExistingFile(const std::string &path)
{
    std::string content;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        Fail("cannot open", path);
    if (!ReadAll(fd.Get(), &content))
        Fail("cannot read", path);
    return content;
}

void WriteFile(const std::string &path, const std::string &content, int mode)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.Valid())
        Fail("cannot create", path);
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd.Get(), content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR)
            Fail("cannot write", path);
        // An interrupted write adds 0 and is tried again; a short one, say 3 of 10 bytes, goes on
        // with the remaining 7.
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // open applies the umask to mode and ignores mode for a file that already exists, so the exact
    // bits are set here.
    if (fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0)
        Fail("cannot change the mode of", path);
    if (fd.Close() != 0)
        Fail("cannot close", path);
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string &path)
{
    struct stat st;
    // lstat, so that a link to a folder is unlinked itself and the folder it names is left alone.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const auto &name : ListDir(path))
            RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::vector<std::string> ListDir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport
