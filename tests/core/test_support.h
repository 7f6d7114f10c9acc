// Small helpers shared by the libtavocore tests.
#ifndef TAVOCORE_TEST_SUPPORT_H
#define TAVOCORE_TEST_SUPPORT_H

#include "files.h"
#include "process.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavotest {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test
// (testsupport::TempDir), in the terms of the core library's tests.
class TempDir {
public:
    const fs::path &Path() const { return path_; }
    std::string File(const std::string &name) const { return dir_ / name; }
    // Names in the directory, sorted.
    std::vector<std::string> Entries() const { return testsupport::ListDir(dir_.path()); }

private:
    testsupport::TempDir dir_{"tavocore-test"};
    fs::path path_{dir_.path()};
};

using testsupport::ReadExistingFile;
using testsupport::WriteFile;

// Splits at NUL bytes, each part ended by one.
inline std::vector<std::string> SplitNul(const std::string &data)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            pieces.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// Open descriptors of this process.
inline std::vector<int> OpenFds()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        throw std::runtime_error("cannot list /proc/self/fd");
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir))
            fds.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Process state from /proc ('Z' for a zombie), or 0 when the process is gone.
inline char StateOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

// (pid, state) of every child process of this process, from /proc.
inline std::vector<std::pair<int, char>> ChildProcesses()
{
    std::vector<std::pair<int, char>> children;
    const int self = getpid();
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue; // gone meanwhile
        // "pid (comm) state ppid ...": comm may hold anything, so parse after the last ')'.
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(paren + 1));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == self)
            children.emplace_back(std::stoi(name), state);
    }
    return children;
}

} // namespace tavotest

#endif // TAVOCORE_TEST_SUPPORT_H
