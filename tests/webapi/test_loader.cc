// Loading: good modules register, bad ones are logged and skipped, and the
// host goes on serving; unloading; many callers at once.
#include "support.h"

#include <tavo/webapi_host.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using webapi_test::kGoodModules;
using webapi_test::kMixedModules;
using webapi_test::LogLine;
using webapi_test::SyslogCapture;

// Before main: the capture needs a process without threads yet.
const bool kCaptureReady = (SyslogCapture::Get(), true);

// Joins folder and file with a single slash and nothing more. The host's messages and routes are
// compared with this exact text, so the form of the path matters.
std::string Mixed(const std::string &file) { return kMixedModules + "/" + file; }

std::string Line(const TAVO::Answer &answer) { return TAVO::EncodeAnswer(answer); }

// Calls by name without setting a version, so the request keeps its default one. The parameters
// default to an empty object because a default Json::Value is null, and the host wants an object.
TAVO::Answer Call(TAVO::ModuleHost &host, const std::string &api, const std::string &method,
                  const Json::Value &params = Json::Value(Json::objectValue))
{
    TAVO::Request request;
    request.api = api;
    request.method = method;
    request.params = params;
    return host.Call(request);
}

// Everything the mixed folder holds that is not a good row, in load order.
// The unopenable file's reason is the dynamic loader's; only its start is ours.
std::vector<std::string> ExpectedLoadErrors()
{
    // The index in table[n] counts every row, good or bad. No error names table[2], so that row
    // has to register while its neighbours are refused one by one. A module left without any good
    // row, such as 30-invalid.so, gets a line for each bad row and then one for the module.
    const std::string dup = "module " + Mixed("20-duplicate.so") + ": ";
    return {
        dup + "table[0]: duplicate of Test.Beta v1 ping from " + Mixed("10-good.so"),
        dup + "table[1]: empty API name",
        dup + "table[3]: empty method name",
        dup + "table[4]: no entry function",
        dup + "table[5]: empty API name",
        "module " + Mixed("30-invalid.so") + ": table[0]: empty method name",
        "module " + Mixed("30-invalid.so") + ": table[1]: empty API name",
        "module " + Mixed("30-invalid.so") + ": no valid row",
        "module " + Mixed("40-nosymbol.so") + ": lacks the symbol GetAPITable",
        "module " + Mixed("50-nulltable.so") + ": GetAPITable returned no table",
        "module " + Mixed("60-endless.so") + ": no all-zero row ends the table within 1024 rows",
        "module " + Mixed("x.so") + ": cannot be opened: ",
    };
}

// Compares all lines but the last in full and the last by its start, so the file that cannot be
// opened must stay at the end of the expected list.
void ExpectLoadErrors(const std::vector<std::string> &got)
{
    const std::vector<std::string> expected = ExpectedLoadErrors();
    // A fatal failure leaves this helper but not the test that called it. It is needed here
    // because the loop and back() rely on equal, nonzero sizes.
    ASSERT_EQ(expected.size(), got.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i + 1 < expected.size(); ++i)
        EXPECT_EQ(expected[i], got[i]);
    // Position 0 means that the message starts with the expected text; finding it further along
    // would not do.
    EXPECT_EQ(0u, got.back().find(expected.back())) << got.back();
    EXPECT_LT(expected.back().size(), got.back().size()) << "no reason given";
}

TEST(Loader, KeepsTheGoodAndSkipsTheBad)
{
    TAVO::ModuleHost host;
    // The result counts modules that gave at least one route, not files tried: 10-good.so, and
    // 20-duplicate.so in spite of its refused rows.
    EXPECT_EQ(2, host.LoadDirectory(kMixedModules));
    ExpectLoadErrors(host.load_errors());

    std::vector<std::string> routes;
    // Routes are listed in the order they were registered: by file, and within a file by table
    // row. Each carries the path of its module, which tells whose row won a disputed name.
    for (const TAVO::Route &route : host.routes())
        routes.push_back(route.api + " " + std::to_string(route.version) + " " + route.method +
                         " " + route.module);
    const std::string good = " " + Mixed("10-good.so");
    const std::string dup = " " + Mixed("20-duplicate.so");
    EXPECT_EQ(
        (std::vector<std::string>{
            "Test.Alpha 1 echo" + good, "Test.Alpha 1 describe" + good, "Test.Alpha 1 fail" + good,
            "Test.Alpha 2 describe" + good, "Test.Beta 1 ping" + good,
            "Test.Misbehave 1 silent" + good, "Test.Misbehave 1 twice" + good,
            "Test.Misbehave 1 throw_std" + good, "Test.Misbehave 1 throw_int" + good,
            "Test.Misbehave 1 error_zero" + good, "Test.Misbehave 1 error_negative" + good,
            "Test.Misbehave 1 log" + good, "Test.Dup 1 own" + dup, "Test.Dup 1 after" + dup}),
        routes);

    // The first row of a name is the one served; the rest of the host works.
    EXPECT_EQ(R"({"error_code":0,"data":"pong"})", Line(Call(host, "Test.Beta", "ping")));
    // This row comes after refused ones in the module's list of routes, so its answer shows that a
    // bad row does not end the reading of a table.
    EXPECT_EQ(R"({"error_code":0,"data":"own"})", Line(Call(host, "Test.Dup", "after")));
    // The code -3 says that the API itself is unknown, so a refused module has left no part of its
    // table behind.
    EXPECT_EQ(-3, Call(host, "Test.Endless", "m").error_code);
    EXPECT_EQ(-3, Call(host, "Test.NoSymbol", "m").error_code);
    EXPECT_EQ(-3, Call(host, "Test.Invalid", "m").error_code);
}

TEST(Loader, LogsEachLoadFailureOnce)
{
    SyslogCapture &capture = SyslogCapture::Get();
    if (!capture.Available())
        GTEST_SKIP() << capture.Why();
    // The test before this one may have loaded the same folder and logged the same lines, so they
    // are dropped first.
    capture.Take();
    TAVO::ModuleHost host;
    host.LoadDirectory(kMixedModules);
    std::vector<LogLine> expected;
    for (const std::string &line : host.load_errors())
        expected.push_back({LOG_ERR, line});
    // Comparing the whole lists catches a line logged twice, one out of order and one that
    // load_errors() does not hold.
    EXPECT_EQ(expected, capture.Take());
}

TEST(Loader, SingleFilesAndUnreadableFolders)
{
    // One host serves all the calls below, and their order matters: routes and errors add up from
    // call to call.
    TAVO::ModuleHost host;
    EXPECT_FALSE(host.LoadModule(Mixed("x.so")));
    EXPECT_FALSE(host.LoadModule(Mixed("40-nosymbol.so")));
    EXPECT_FALSE(host.LoadModule(Mixed("no-such-file.so")));
    EXPECT_TRUE(host.LoadModule(Mixed("20-duplicate.so")));  // nothing to collide with here
    EXPECT_FALSE(host.LoadModule(Mixed("20-duplicate.so"))); // every row is taken now
    // A folder that cannot be read gives -1, while one that was read without yielding a module
    // gives 0, as folder.so does below.
    EXPECT_EQ(-1, host.LoadDirectory(kMixedModules + "/no-such-folder"));
    EXPECT_EQ(-1, host.LoadDirectory(Mixed("README")));
    // This is a folder in spite of its name. It must add no error either, because the checks below
    // expect the one about README to be the last.
    EXPECT_EQ(0, host.LoadDirectory(Mixed("folder.so")));

    const std::vector<std::string> &errors = host.load_errors();
    // At least four errors must be there before the code indexes from the end; with fewer than
    // two, size() - 2 would wrap around.
    ASSERT_LE(4u, errors.size());
    EXPECT_EQ("module directory " + kMixedModules +
                  "/no-such-folder: cannot be read: No such file or directory",
              errors[errors.size() - 2]);
    EXPECT_EQ("module directory " + Mixed("README") + ": cannot be read: Not a directory",
              errors.back());
    // Without 10-good.so in this host, the row that was a duplicate in the mixed folder is the
    // first of its name and is served. The failed second load of the same file must not have taken
    // its code away.
    EXPECT_EQ(R"({"error_code":0,"data":"impostor"})", Line(Call(host, "Test.Beta", "ping")));
}

// The host holds the only reference to a module it loaded and drops it when
// it goes.
TEST(Loader, UnloadsItsModules)
{
    const std::string path = kGoodModules + "/good.so";
    // RTLD_NOLOAD gives a handle only if the library is already in the process and never loads it.
    // If something else held the module, the last check could not tell whether the host let it go.
    ASSERT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) << "loaded before the test";
    {
        TAVO::ModuleHost host;
        ASSERT_EQ(1, host.LoadDirectory(kGoodModules));
        // A successful probe also adds a reference, so it has to be closed again, or the module
        // would outlive the host and the final check would fail.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, handle);
        dlclose(handle);
    }
    EXPECT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD));
}

// Eight threads make 300 rounds of two calls each, 4800 in all, on one host. Echoed parameters
// show whether answers get mixed up between callers, and the throwing methods run in between.
TEST(Loader, ConcurrentCalls)
{
    TAVO::ModuleHost host;
    ASSERT_EQ(2, host.LoadDirectory(kMixedModules));
    constexpr int kThreads = 8;
    constexpr int kCalls = 300;
    // All eight lists exist before the first thread starts and each thread writes to its own, so
    // no lock is needed.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing t. The host and the lists
        // are taken by reference and outlive the threads, which are joined below.
        threads.emplace_back([&host, &failures, t] {
            for (int i = 0; i < kCalls; ++i) {
                Json::Value params;
                params["thread"] = t;
                params["call"] = i;
                // Members come out sorted by name, so "call" precedes "thread" although it was set
                // later: round 5 of thread 2 expects {"call":5,"thread":2}.
                const std::string want = R"({"error_code":0,"data":{"call":)" + std::to_string(i) +
                                         R"(,"thread":)" + std::to_string(t) + "}}";
                const std::string got = Line(Call(host, "Test.Alpha", "echo", params));
                if (got != want)
                    failures[t].push_back(got);
                // Even rounds throw an int and odd ones a std::exception, so both ways of catching
                // run at once in different threads.
                const TAVO::Answer thrown =
                    Call(host, "Test.Misbehave", i % 2 ? "throw_std" : "throw_int");
                if (thrown.error_code != TAVO::kHostException)
                    failures[t].push_back(Line(thrown));
            }
        });
    }
    // Joining all threads before the lists are read makes their writes visible here.
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(std::vector<std::string>(), failures[t]) << "thread " << t;
}

} // namespace
