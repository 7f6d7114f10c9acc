// One call of libtavocore, made by a test that runs this program under
// strace with one of the call's system calls made to fail, and what the
// call left behind:
//
//   tlibc_probe add-section FILE                TLIBCFileAddSection of one key
//   tlibc_probe execl bounded|unbounded PROGRAM [ARG...]
//                                               TLIBCExecl, with or without the bound
//   tlibc_probe pclose PROGRAM [ARG...]         TLIBCPopen for reading, the first
//                                               line printed, TLIBCPclose
//
// Prints "rc=N error=0xNNNN errno=N children=N": the call's result, its error
// record and how many children of this process it left, running or
// unreaped. Those are killed then, with their process groups, so that a
// library that leaves one does not leave it running past the test.
#include <tavo/tlibc.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxArgs = 8;

// The children of this process, from /proc.
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent *e = readdir(proc)) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || !std::getline(in, stat))
            continue;
        // "pid (comm) state ppid ...": comm may hold anything.
        const size_t paren = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (paren != std::string::npos &&
            std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            children.push_back(std::atoi(e->d_name));
    }
    closedir(proc);
    return children;
}

int AddSection(const char *path)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(4);
    if (hash == nullptr || TLIBCSzHashSetValue(&hash, "switch", "yes") < 0)
        return -100;
    const int rc = TLIBCFileAddSection(path, "SETTINGS", hash, TLIBC_SECTION_REPLACE);
    TLIBCSzHashFree(hash);
    return rc;
}

// The program and its arguments, padded with NULLs for the fixed-arity calls.
std::array<const char *, kMaxArgs> Program(int argc, char **argv, int first)
{
    std::array<const char *, kMaxArgs> args = {};
    for (int i = first; i < argc && static_cast<size_t>(i - first) < kMaxArgs - 1; ++i)
        args[static_cast<size_t>(i - first)] = argv[i];
    return args;
}

int Execl(bool bounded, const std::array<const char *, kMaxArgs> &a)
{
    const int options = bounded ? TLIBC_EXEC_DEFAULT : TLIBC_EXEC_WAIT;
    return TLIBCExecl(a[0], options, a[1], a[2], a[3], a[4], a[5], a[6],
                      static_cast<char *>(nullptr));
}

int Pclose(const std::array<const char *, kMaxArgs> &a)
{
    FILE *stream =
        TLIBCPopen(a[0], "r", a[1], a[2], a[3], a[4], a[5], a[6], static_cast<char *>(nullptr));
    if (stream == nullptr)
        return -100;
    char line[256];
    if (std::fgets(line, sizeof line, stream) != nullptr)
        std::printf("line=%s", line);
    return TLIBCPclose(stream);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 2 ? argv[1] : "";
    int rc;
    if (command == "add-section" && argc == 3) {
        rc = AddSection(argv[2]);
    } else if (command == "execl" && argc > 3) {
        rc = Execl(std::strcmp(argv[2], "bounded") == 0, Program(argc, argv, 3));
    } else if (command == "pclose") {
        rc = Pclose(Program(argc, argv, 2));
    } else {
        std::fprintf(stderr, "usage: tlibc_probe add-section FILE | execl bounded|unbounded "
                             "PROGRAM [ARG...] | pclose PROGRAM [ARG...]\n");
        return 2;
    }
    const std::vector<pid_t> left = Children();
    std::printf("rc=%d error=0x%04x errno=%d children=%zu\n", rc, TLIBCErrGet(),
                TLIBCErrorGetErrno(), left.size());
    for (const pid_t pid : left) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return 0;
}
