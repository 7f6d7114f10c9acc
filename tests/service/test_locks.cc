// The lock per API name: updates of one API take turns, queries run
// together, other APIs are not held up, and the command line's in-process
// call takes the same lock as the service.
#include "service_test.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>

namespace {

using namespace service_test;

// Compared byte for byte, final newline included, with what curl prints and with what the command
// line prints, so the service and the in-process call must answer in exactly the same form.
const std::string kAnswered =
    "{\"error_code\":0,\"data\":{\"api\":\"Test.Slow\",\"method\":\"set\"}}\n";

class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::string> args = {"--modules", kSlowModules, "--socket",
                                         socket_,     "--lock-dir", locks_};
        if (!threads_.empty())
            args.insert(args.end(), {"--threads", threads_});
        server_ = std::make_unique<Process>(Serve(args));
        ASSERT_TRUE(WaitFor([this] { return Answers(socket_) || !server_->Running(); }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
    }

    void TearDown() override { EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err(); }

    // Names the two files through which a test steers a held call: the call creates the first when
    // it is entered and waits for the second. Params("a") gives a.started and a.release, so calls
    // with different names are steered apart.
    Json::Value Params(const std::string &name) const
    {
        Json::Value params;
        params["started"] = dir_ / (name + ".started");
        params["release"] = dir_ / (name + ".release");
        return params;
    }

    // A request that holds its entry call until Release(name).
    std::unique_ptr<Process> Hold(const std::string &api, const std::string &method,
                                  const std::string &name)
    {
        return Send(Envelope(api, method, Params(name)), name);
    }

    // body POSTed in the background, kept as NAME.request.
    std::unique_ptr<Process> Send(const std::string &body, const std::string &name)
    {
        WriteFile(dir_ / (name + ".request"), body);
        return std::make_unique<Process>(
            std::vector<std::string>{kCurl, "-sS", "--max-time", "60", "--unix-socket", socket_,
                                     "-H", "Content-Type: application/json", "--data-binary",
                                     "@" + (dir_ / (name + ".request")), "http://localhost/api"});
    }

    // The marker is not removed again, so a name can be used for one request per test.
    bool Started(const std::string &name) const { return Exists(dir_ / (name + ".started")); }
    // The file's existence is the signal, its content does not matter. It may be written before
    // the call has started.
    void Release(const std::string &name) { WriteFile(dir_ / (name + ".release"), ""); }
    // Holds for names that need no escaping, such as Test.Slow; LockFileNamesAreEncoded shows what
    // becomes of others.
    std::string Lock(const std::string &api) const { return locks_ + "/" + api + ".lock"; }

    // The batch of the named reads of Test.Slow, each held until released.
    std::string Reads(const std::vector<std::string> &names) const
    {
        std::string list;
        for (const std::string &name : names)
            list += (list.empty() ? "" : ",") + Envelope("Test.Slow", "get", Params(name));
        return "[" + list + "]";
    }

    std::string threads_; // --threads, when given
    // The order of these members matters: socket_ and locks_ are built from dir_, and server_
    // comes last so that it is destroyed before the directory it works in.
    TempDir dir_;
    const std::string socket_ = dir_ / "api.sock";
    const std::string locks_ = dir_ / "locks";
    std::unique_ptr<Process> server_;
};

TEST_F(LockTest, UpdatesOfOneApiTakeTurns)
{
    auto first = Hold("Test.Slow", "set", "a");
    // Until a.started exists, the first request might not hold the lock yet, and the second could
    // overtake it.
    ASSERT_TRUE(WaitFor([&] { return Started("a"); }));
    auto second = Hold("Test.Slow", "set", "b");
    // Without a waiter seen on the lock file, a missing b.started would prove nothing: the second
    // request might simply not have arrived.
    ASSERT_TRUE(WaitFor([&] { return FlockWaiter(Lock("Test.Slow")); }))
        << "the second never waited";
    EXPECT_FALSE(Started("b"));

    Release("a");
    EXPECT_EQ(0, first->Wait());
    EXPECT_EQ(kAnswered, first->Out());
    // Nothing but the end of the first call has changed since the second was seen waiting, so this
    // start shows the lock being handed over.
    ASSERT_TRUE(WaitFor([&] { return Started("b"); }));
    Release("b");
    EXPECT_EQ(0, second->Wait());
    EXPECT_EQ(kAnswered, second->Out());
}

TEST_F(LockTest, QueriesRunTogether)
{
    auto first = Hold("Test.Slow", "get", "a");
    ASSERT_TRUE(WaitFor([&] { return Started("a"); }));
    auto second = Hold("Test.Slow", "get", "b");
    // The first query is released further down, so b.started can appear here only while both are
    // inside their entry calls.
    EXPECT_TRUE(WaitFor([&] { return Started("b"); })) << "the second query waited for the first";
    Release("a");
    Release("b");
    EXPECT_EQ(0, first->Wait());
    EXPECT_EQ(0, second->Wait());
}

TEST_F(LockTest, AnUpdateHoldsUpQueriesOfItsApiOnly)
{
    auto update = Hold("Test.Slow", "set", "a");
    ASSERT_TRUE(WaitFor([&] { return Started("a"); }));
    // The name begins with Test.Slow as well, so this also shows that the lock goes by the whole
    // name and not by a prefix.
    auto other = Hold("Test.Slow.Other", "set", "b");
    EXPECT_TRUE(WaitFor([&] { return Started("b"); })) << "another API's update was held up";
    auto query = Hold("Test.Slow", "get", "c");
    ASSERT_TRUE(WaitFor([&] { return FlockWaiter(Lock("Test.Slow")); }))
        << "the query never waited";
    EXPECT_FALSE(Started("c"));
    // The query's release file now exists before the query gets the lock, so it runs through
    // without another step; c.started is checked at the end to show that it did run.
    for (const char *name : {"a", "b", "c"})
        Release(name);
    EXPECT_EQ(0, update->Wait());
    EXPECT_EQ(0, other->Wait());
    EXPECT_EQ(0, query->Wait());
    EXPECT_TRUE(Started("c"));
}

// Each request of a batch takes its own API's lock when its turn comes:
// the first, of another API, runs beside a held update; the second waits
// for that update's lock, and only it.
TEST_F(LockTest, EachRequestOfABatchTakesItsLock)
{
    auto update = Hold("Test.Slow", "set", "a");
    ASSERT_TRUE(WaitFor([&] { return Started("a"); }));
    auto batch = Send("[" + Envelope("Test.Slow.Other", "set", Params("b")) + "," +
                          Envelope("Test.Slow", "set", Params("c")) + "]",
                      "batch");
    EXPECT_TRUE(WaitFor([&] { return Started("b"); })) << "another API's update was held up";
    Release("b");
    ASSERT_TRUE(WaitFor([&] { return FlockWaiter(Lock("Test.Slow")); }))
        << "the batch's update never waited";
    EXPECT_FALSE(Started("c"));
    Release("a");
    EXPECT_EQ(0, update->Wait());
    ASSERT_TRUE(WaitFor([&] { return Started("c"); }));
    Release("c");
    EXPECT_EQ(0, batch->Wait());
    EXPECT_EQ(R"([{"error_code":0,"data":{"api":"Test.Slow.Other","method":"set"}},)"
              R"({"error_code":0,"data":{"api":"Test.Slow","method":"set"}}])"
              "\n",
              batch->Out());
}

const std::string kRead = R"({"error_code":0,"data":{"api":"Test.Slow","method":"get"}})";

// The reads of a batch run at once; an update in it waits for the reads
// before it to end, and the reads after it wait for it.
TEST_F(LockTest, ReadsOfABatchRunAtOnceUpToAnUpdate)
{
    std::string body = Reads({"a", "b"});
    body.pop_back();
    body += "," + Envelope("Test.Slow", "set", Params("c")) + "," +
            Envelope("Test.Slow", "get", Params("d")) + "]";
    auto batch = Send(body, "batch");
    ASSERT_TRUE(WaitFor([&] { return Started("a") && Started("b"); }))
        << "the reads did not run at once";
    EXPECT_FALSE(Started("c"));
    Release("a");
    Release("b");
    ASSERT_TRUE(WaitFor([&] { return Started("c"); }));
    EXPECT_FALSE(Started("d"));
    Release("c");
    ASSERT_TRUE(WaitFor([&] { return Started("d"); }));
    Release("d");
    EXPECT_EQ(0, batch->Wait());
    EXPECT_EQ("[" + kRead + "," + kRead + "," +
                  R"({"error_code":0,"data":{"api":"Test.Slow","method":"set"}})" + "," + kRead +
                  "]\n",
              batch->Out());
}

// With two threads, a batch's reads run two at once, the third once a
// place is free.
class NarrowLockTest : public LockTest {
protected:
    void SetUp() override
    {
        threads_ = "2";
        LockTest::SetUp();
    }
};

TEST_F(NarrowLockTest, ABatchTakesOnlyThePlacesFree)
{
    auto batch = Send(Reads({"a", "b", "c"}), "batch");
    ASSERT_TRUE(WaitFor([&] { return Started("a") && Started("b"); }));
    EXPECT_FALSE(Started("c"));
    Release("a");
    ASSERT_TRUE(WaitFor([&] { return Started("c"); }));
    Release("b");
    Release("c");
    EXPECT_EQ(0, batch->Wait());
    EXPECT_EQ("[" + kRead + "," + kRead + "," + kRead + "]\n", batch->Out());
}

TEST_F(LockTest, TheCommandLineTakesTheSameLock)
{
    auto update = Hold("Test.Slow", "set", "a");
    ASSERT_TRUE(WaitFor([&] { return Started("a"); }));
    // The call runs in a process of its own and shares just the lock folder with the server, so
    // what holds it up must be the lock file itself.
    Process call({kProgram, "call", "--modules", kSlowModules, "--lock-dir", locks_, "Test.Slow",
                  "set",
                  Envelope("x", "y", Params("b")).substr(0, 0) + "{\"started\":\"" +
                      (dir_ / "b.started") + "\",\"release\":\"" + (dir_ / "b.release") + "\"}"});
    ASSERT_TRUE(WaitFor([&] { return FlockWaiter(Lock("Test.Slow")); })) << "the call never waited";
    EXPECT_FALSE(Started("b"));
    Release("a");
    EXPECT_EQ(0, update->Wait());
    ASSERT_TRUE(WaitFor([&] { return Started("b"); }));
    Release("b");
    EXPECT_EQ(0, call.Wait()) << call.Err();
    EXPECT_EQ(kAnswered, call.Out());
}

// Returns the sorted entry names without "." and "..". Other names with a leading dot are kept, so
// a stray hidden file would fail a comparison. A folder that cannot be opened gives an empty list,
// just as an empty one does.
std::vector<std::string> List(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.' ||
            (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir promises no order, and the tests compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// A name that would be a path in another folder stays a file of the lock folder.
TEST_F(LockTest, LockFileNamesAreEncoded)
{
    const Http http = Post(socket_, Envelope("Test/../Odd name", "get"));
    EXPECT_EQ("{\"error_code\":0,\"data\":{\"api\":\"Test/../Odd name\",\"method\":\"get\"}}\n",
              http.body);
    // Each slash becomes %2F and the space %20, while dots stay. The file is still there after the
    // request has been answered.
    EXPECT_EQ((std::vector<std::string>{"Test%2F..%2FOdd%20name.lock"}), List(locks_));
    EXPECT_EQ((std::vector<std::string>{"api.sock", "locks"}), List(dir_.path()));
    struct stat st;
    ASSERT_EQ(0, stat(locks_.c_str(), &st));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so an unexpected special bit fails too.
    EXPECT_EQ(0755u, st.st_mode & 07777); // created when missing
    ASSERT_EQ(0, stat((locks_ + "/Test%2F..%2FOdd%20name.lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Without its lock a request does not run: the host's failure instead.
TEST(LockFailure, AnsweredNotRunUnlocked)
{
    TempDir dir;
    // A regular file in the place of a folder makes opening a path below it fail with ENOTDIR. The
    // second case fails earlier, because the parent of the folder to create is missing.
    WriteFile(dir / "file", "");
    struct Case {
        std::string lock_dir;
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {dir / "file", "cannot open " + (dir / "file") + "/Test.Slow.lock: Not a directory"},
        {dir / "missing/deeper", "cannot create " + (dir / "missing/deeper") + ": No such file or directory"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lock_dir);
        // One expected line serves both ways in: the command line prints it and exits with 2, the
        // service sends it with status 500.
        const std::string line =
            R"({"error_code":-15,"data":null,"error":"cannot lock the API: )" + c.error + "\"}\n";
        const std::string params = "{\"started\":\"" + (dir / "ran") + "\"}";

        const Result call = RunProgram({kProgram, "call", "--modules", kSlowModules, "--lock-dir",
                                        c.lock_dir, "Test.Slow", "set", params});
        EXPECT_EQ(2, call.status);
        EXPECT_EQ(line, call.out);

        const std::string socket = dir / "api.sock";
        Process server(
            Serve({"--modules", kSlowModules, "--socket", socket, "--lock-dir", c.lock_dir}));
        // The service must come up although its lock folder is unusable: the failure belongs to
        // the request, and the server still has to stop with 0 afterwards.
        ASSERT_TRUE(WaitFor([&] { return Answers(socket) || !server.Running(); }));
        const Http http = Post(socket, Envelope("Test.Slow", "set", ParseJson(params)));
        EXPECT_EQ(500, http.status);
        EXPECT_EQ(line, http.body);
        EXPECT_EQ(0, server.Signal(SIGTERM));
        // Checked after both ways in have been tried with the same marker path, so neither may
        // have entered the call.
        EXPECT_FALSE(Exists(dir / "ran"));
    }
}

} // namespace
