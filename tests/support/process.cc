/*
 * Starts a program with posix_spawnp, gathers its two output streams through pipes and turns its
 * wait status into one number. Run makes the pipes, builds the argument and environment arrays,
 * spawns, closes its own write ends, drains both pipes and only then waits for the child. That
 * order matters: a child blocked on a full pipe would never exit. Temporary folders and the
 * sanitizer option string serve the same tests.
 */
#include "process.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace testsupport {
namespace {

using tavo::common::UniqueFd;

bool Pipe(UniqueFd &read_end, UniqueFd &write_end)
{
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child, which holds just the copies
    // that dup2 makes as 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    return true;
}

// Both pipes at once, so that neither fills while the other is read.
void Collect(int out_fd, int err_fd, Output &output)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *into[2] = {&output.out, &output.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors, so a finished stream is marked with -1 while the
            // other is still read. A hang-up also sets revents, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

std::vector<std::string> Environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers borrow from strings, which must outlive them unchanged; the null at the end is what
// exec expects.
std::vector<char *> Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (const auto &s : strings)
        pointers.push_back(const_cast<char *>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

Output Run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Output output;
    UniqueFd out_read, out_write, err_read, err_write;
    if (argv.empty() || !Pipe(out_read, out_write) || !Pipe(err_read, err_write))
        return output;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.Get(), 2);
    const std::vector<std::string> environment = Environment(env);
    std::vector<char *> args = Pointers(argv);
    std::vector<char *> envp = Pointers(environment);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the read end never reaches end of file and Collect would
    // not return.
    out_write.Reset();
    err_write.Reset();
    // posix_spawnp returns the error number itself, hence rc and not errno in the message.
    if (rc != 0) {
        output.err = "spawn " + argv[0] + ": " + strerror(rc);
        return output;
    }
    Collect(out_read.Get(), err_read.Get(), output);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

TempDir::TempDir(const std::string &prefix)
{
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // name.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string AsanOptionsWithoutLeakCheck()
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Placed last because the later of two settings of an option wins.
    return std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
}

} // namespace testsupport
