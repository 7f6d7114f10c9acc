// Helpers of the service's tests: a running `tavo-webapi serve` that is
// always killed and reaped, the curl program as the client, and polling.
#ifndef TESTS_SERVICE_SERVICE_TEST_H
#define TESTS_SERVICE_SERVICE_TEST_H

#include "files.h"
#include "json_values.h"
#include "process.h"

#include <json/value.h>
#include <json/writer.h> // prints values in failure messages

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace service_test {

// Build-tree locations, set by the build.
inline const std::string kProgram = SERVICE_TEST_WEBAPI; // tavo-webapi
inline const std::string kListen = SERVICE_TEST_LISTEN;  // tavo-listen
inline const std::string kCurl = SERVICE_TEST_CURL;      // the curl program
inline const std::string kGoodModules = SERVICE_TEST_GOOD_MODULES;
inline const std::string kMixedModules = SERVICE_TEST_MIXED_MODULES;
inline const std::string kSlowModules = SERVICE_TEST_SLOW_MODULES;

struct Result {
    int status = -1; // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs argv (no shell, standard input from /dev/null) with the extra
// environment entries ("NAME=value") and waits for it.
Result RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// A program started in the background; its output goes to files. Killed
// and reaped when the object goes, whatever the test did.
class Process {
public:
    explicit Process(const std::vector<std::string> &argv,
                     const std::vector<std::string> &env = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    // Waits for the end (bounded); the exit status, or -1 when it did not end.
    int Wait();
    int Signal(int signal_number); // Signal, then Wait()
    std::string Out() const;
    std::string Err() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string dir_;
};

using TempDir = testsupport::TempDir;

// Polls until condition holds; false when it did not within a generous bound.
bool WaitFor(const std::function<bool()> &condition);
// A Unix stream socket bound to path, or -1 with errno set.
int BoundUnixSocket(const std::string &path);
// Whether something accepts connections on the Unix socket at path.
bool Answers(const std::string &socket_path);
bool AnswersTcp(int port);
// A TCP port of 127.0.0.1 that nothing listens on just now.
int FreePort();

struct Http {
    int curl_status = -1;                       // the curl program's exit status
    int status = 0;                             // the HTTP status
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string curl_err;

    std::string Header(const std::string &lower_case_name) const
    {
        const auto it = headers.find(lower_case_name);
        return it == headers.end() ? "" : it->second;
    }
};

// One exchange by the curl program; args are curl's (URL included).
Http Curl(const std::vector<std::string> &args);
// POST of body to http://localhost/api through the Unix socket.
Http Post(const std::string &socket_path, const std::string &body,
          const std::string &content_type = "application/json");

// An envelope: {"api":..,"method":..,"params":..}.
std::string Envelope(const std::string &api, const std::string &method,
                     const Json::Value &params = Json::Value(Json::objectValue));
using testsupport::ParseJson;

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A self-signed certificate for 127.0.0.1 and localhost, and its key
// (mode 0600): DIR/NAMEcert.pem, DIR/NAMEkey.pem.
void MakeCertificate(const TempDir &dir, const std::string &name = "");

// Whether some process waits in flock() for the file at path, as the kernel
// lists it in /proc/locks: proof that a request is held up by that lock.
bool FlockWaiter(const std::string &path);

// tavo-webapi serve with args, started in the background.
std::vector<std::string> Serve(const std::vector<std::string> &args);
// The line serve writes to standard error once it serves: where (as the log
// describes listeners, ", " between them), how many routes and threads.
std::string ReadyLine(const std::string &where, int routes, int threads = 8);
// Routes of the test modules' folders.
constexpr int kGoodRoutes = 12;
constexpr int kSlowRoutes = 6;

// The service with the good test modules on a Unix socket in a folder of
// its own, serving before the test begins; a clean exit on SIGTERM after.
class GoodServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TempDir dir_;
    const std::string socket_ = dir_ / "api.sock";
    std::unique_ptr<Process> server_;
};

} // namespace service_test

#endif // TESTS_SERVICE_SERVICE_TEST_H
