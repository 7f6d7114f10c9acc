// What the test programs share: running a program to its end, and a
// temporary folder that goes with the test.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <string>
#include <vector>

namespace testsupport {

struct Output {
    int status = -1; // exit status, 128 + the signal that ended it, -1 when it could not start
    std::string out; // standard output
    std::string err; // standard error
};

// Runs argv (the program looked up on PATH, standard input from /dev/null,
// the environment extended by "NAME=value" entries) and waits for it.
Output Run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// The ASAN_OPTIONS entry for a program run under a tracer: the
// environment's, with the leak check off, which LeakSanitizer cannot make
// under ptrace (runs that are not traced keep it).
std::string AsanOptionsWithoutLeakCheck();

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "tavo-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace testsupport

#endif // TESTS_SUPPORT_PROCESS_H
