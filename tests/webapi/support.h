// Helpers shared by the host's tests: child processes, syslog capture, and
// where the build put the programs and test modules.
#ifndef TESTS_WEBAPI_SUPPORT_H
#define TESTS_WEBAPI_SUPPORT_H

#include "common/unique_fd.h"
#include "json_values.h"
#include "process.h"

#include <json/value.h>
#include <json/writer.h> // prints values in failure messages

#include <syslog.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webapi_test {

// Build-tree locations, set by the build.
inline const std::string kMixedModules = WEBAPI_TEST_MIXED_DIR; // good, bad and broken modules
inline const std::string kGoodModules = WEBAPI_TEST_GOOD_DIR;   // the good module alone
inline const std::string kProgram = WEBAPI_TEST_PROGRAM;        // tavo-webapi

using Result = testsupport::Output;
using TempDir = testsupport::TempDir;

// Runs argv (no shell), standard input from /dev/null, and waits for it.
inline Result Spawn(const std::vector<std::string> &argv) { return testsupport::Run(argv); }

using testsupport::Compact;

struct LogLine {
    int severity;
    std::string message; // after "ident[pid]: "
    int facility = 0;    // LOG_USER, LOG_AUTHPRIV, ...

    bool operator==(const LogLine &other) const
    {
        return severity == other.severity && message == other.message;
    }
};

// Receives this process's syslog lines: binds a datagram socket at /dev/log
// on a tmpfs of a private mount namespace. Needs root and a process that has
// not started threads yet; without them Available() is false, with the
// reason in Why(). Once set up, /dev holds nothing else: no child processes.
// A thread keeps reading, since syslog() blocks once a few lines wait.
class SyslogCapture {
public:
    static SyslogCapture &Get();
    bool Available() const { return fd_.Valid(); }
    const std::string &Why() const { return why_; }
    // The lines received since the last call.
    std::vector<LogLine> Take();

private:
    SyslogCapture();
    ~SyslogCapture();
    void ReadWaiting(); // with mutex_ held
    void Reader();

    tavo::common::UniqueFd fd_;
    // A pipe whose closed write end ends the reader.
    tavo::common::UniqueFd stop_read_;
    tavo::common::UniqueFd stop_write_;
    std::string why_;
    std::mutex mutex_;
    std::vector<LogLine> lines_;
    std::thread reader_;
};

} // namespace webapi_test

#endif // TESTS_WEBAPI_SUPPORT_H
