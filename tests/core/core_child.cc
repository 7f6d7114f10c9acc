// A child program for the process tests: reports what it was given (its
// arguments, descriptors, standard input, environment, signal state, process
// group) or ends in a chosen way.
//
//   core_child OUT COMMAND [ARG...]
//
// OUT is a file to write the report to, or "-" for standard output.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

extern char **environ;

namespace {

std::string ReadLink(const char *path)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n < 0)
        return std::string("error:") + std::strerror(errno);
    return std::string(buf, static_cast<size_t>(n));
}

bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Report(const char *out, const std::string &data)
{
    if (std::strcmp(out, "-") == 0)
        return WriteAll(STDOUT_FILENO, data);
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, data);
    return close(fd) == 0 && ok;
}

std::string OpenDescriptors()
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "error\n";
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir))
            continue;
        list += e->d_name;
        list += '\n';
    }
    closedir(dir);
    return list;
}

std::string StatusLines(const char *prefix1, const char *prefix2)
{
    std::ifstream status("/proc/self/status");
    std::string line, lines;
    while (std::getline(status, line)) {
        if (line.rfind(prefix1, 0) == 0 || line.rfind(prefix2, 0) == 0)
            lines += line + "\n";
    }
    return lines;
}

// Writes our pid to path so that a reader never sees a partial file.
bool PublishPid(const std::string &path)
{
    const std::string tmp = path + ".tmp";
    return Report(tmp.c_str(), std::to_string(getpid())) && rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: core_child OUT COMMAND [ARG...]\n";
        return 100;
    }
    const char *out = argv[1];
    const std::string command = argv[2];

    if (command == "args") { // the arguments after COMMAND, each ended by a NUL
        std::string data;
        for (int i = 3; i < argc; ++i) {
            data += argv[i];
            data += '\0';
        }
        return Report(out, data) ? 0 : 101;
    }
    if (command == "fds")
        return Report(out, OpenDescriptors()) ? 0 : 101;
    if (command == "stdin")
        return Report(out, ReadLink("/proc/self/fd/0")) ? 0 : 101;
    if (command == "env") {
        std::string data;
        for (char **e = environ; *e != nullptr; ++e) {
            data += *e;
            data += '\0';
        }
        return Report(out, data) ? 0 : 101;
    }
    if (command == "sigstate")
        return Report(out, StatusLines("SigBlk:", "SigIgn:")) ? 0 : 101;
    if (command == "pgid") {
        std::ostringstream s;
        s << getpid() << ' ' << getpgrp();
        return Report(out, s.str()) ? 0 : 101;
    }
    if (command == "print" && argc == 4)
        return Report(out, argv[3]) ? 0 : 101;
    if (command == "print-both" && argc == 5) // argv[3] to OUT, then argv[4] to standard error
        return Report(out, argv[3]) && WriteAll(STDERR_FILENO, argv[4]) ? 0 : 101;
    if (command == "cat") {
        std::string data;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data.append(buf, static_cast<size_t>(n));
        }
        return Report(out, data) ? 0 : 101;
    }
    if (command == "print-hang" && argc == 4) { // a dump that stops in the middle
        if (!Report(out, argv[3]))
            return 101;
        for (;;)
            pause();
    }
    if (command == "exit" && argc == 4)
        return std::atoi(argv[3]);
    if (command == "signal" && argc == 4) {
        const int sig = std::atoi(argv[3]);
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        return 102;
    }
    if (command == "grandchild" && argc == 4) {
        // Leaves a grandchild in our process group; it announces itself in
        // the file ARG once it runs. Both then wait to be killed.
        const pid_t pid = fork();
        if (pid < 0)
            return 103;
        if (pid == 0) {
            if (!PublishPid(argv[3]))
                _exit(104);
            for (;;)
                pause();
        }
        for (;;)
            pause();
    }
    if (command == "print-grandchild") {
        // Leaves a grandchild in our process group and reports its pid on
        // OUT once it exists; both then wait to be killed.
        const pid_t pid = fork();
        if (pid < 0)
            return 103;
        if (pid == 0) {
            for (;;)
                pause();
        }
        if (!Report(out, std::to_string(pid) + "\n"))
            return 101;
        for (;;)
            pause();
    }
    std::cerr << "core_child: unknown command " << command << "\n";
    return 100;
}
