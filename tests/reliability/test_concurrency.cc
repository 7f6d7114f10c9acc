// Many clients at once: status queries, settings queries and updates of the
// same and of different interfaces, over the service's Unix socket, over
// TCP with the token, and through the command-line host in processes of
// their own (which take the same locks). Every answer is one the module
// allows, a reader never meets a partial settings file, and at the end the
// files hold the last updates and the rules in force follow them.
#include "json_values.h"
#include "reliability_test.h"
#include "service_test.h"

#include <gtest/gtest.h>

#include <json/writer.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using appliance::kSettingsApi;
using appliance::kStatusApi;
using reliability::Answer;
using reliability::Reading;
using reliability::Switches;
using service_test::Process;
using testsupport::Compact;

// Way numbers follow from the client number: id % kWays gives 0, 1, 2, 0 and so on, so the ways
// are mixed evenly in the order the threads start.
constexpr int kClientsPerWay = 12; // three ways: 36 clients
constexpr int kRequestsPerClient = 16;
constexpr int kWays = 3;
// Indexed by way; the order must match the branches of Ask, where 0 posts to the Unix socket, 1
// goes over TCP and 2 runs the command-line host.
const char *const kWayNames[kWays] = {"unix", "tcp", "call"};
// Indexed by the method number a client draws. These names serve the reports only: a "status"
// request is sent as "get" of the status API.
const char *const kMethodNames[3] = {"status", "get", "set"};

// The steady clock never steps back, so times taken in different threads can be compared. They
// have no relation to the real-time clock of RealtimeNs.
int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One update as its client saw it. The module did its work somewhere between sent and answered, so
// one update surely came after another only when its sent is later than the other's answered.
struct Update {
    int bits;
    int64_t sent;
    int64_t answered; // 0 until answered with success
};

// What the clients did, and what the reader saw, under one lock.
struct Record {
    // Guards every field below while threads run. Before the threads start and after they are
    // joined, the test body uses the fields without it.
    std::mutex mutex;
    // Per interface: the initial value and every value an update was sent
    // with, entered before sending, so a file or a query may show it at once.
    std::map<std::string, std::set<int>> possible;
    std::map<std::string, std::vector<Update>> updates;
    std::map<std::string, int> answers; // "way method code"
    // Counts parsed answers only; a request without one appears just in the map above, with "none"
    // as its code.
    std::map<int, int> codes;
    // Threads queue their findings here and the test body reports them after the joins.
    std::vector<std::string> failures;
    int requests = 0;

    // Takes the lock itself, and std::mutex is not recursive, so a caller must not hold it
    // already.
    void Fail(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps the first 20 and drops the rest, so that one lasting fault seen by the looping
        // reader doesn't fill memory and the report.
        if (failures.size() < 20)
            failures.push_back(what);
    }
    bool Possible(const std::string &name, int bits)
    {
        // Needed for a mere lookup too: clients insert into the set meanwhile, and operator[]
        // itself adds an entry for an unknown name.
        std::lock_guard<std::mutex> lock(mutex);
        return possible[name].count(bits) > 0;
    }
};

class ConcurrencyTest : public reliability::ReliabilityTest {
protected:
    void SetUp() override
    {
        ReliabilityTest::SetUp();
        // A fatal assertion in the base class returns only from the base's own SetUp, so it has to
        // be looked for here before anything is started.
        if (HasFatalFailure())
            return;
        appliance::WriteFile(kTokenFile, token_ + "\n", 0600);
        port_ = service_test::FreePort();
        server_ = std::make_unique<Process>(
            std::vector<std::string>{service_test::kListen, "127.0.0.1:" + std::to_string(port_),
                                     "--", service_test::kProgram, "serve", "--modules",
                                     appliance::ModulesDir(), "--token-file", kTokenFile});
        // Waits for both sockets, since clients use both from the first request. A server that
        // exits ends the wait as well, and the assertion below then shows what it printed instead
        // of a bare timeout.
        ASSERT_TRUE(service_test::WaitFor([this] {
            return (service_test::Answers(reliability::kSocket) &&
                    service_test::AnswersTcp(port_)) ||
                   !server_->Running();
        }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
    }

    void TearDown() override
    {
        // Null when the test body has already stopped the server; otherwise, as after an early
        // fatal failure, it is stopped here, before the base class clears up.
        if (server_)
            server_->Signal(SIGTERM);
        server_.reset();
        ReliabilityTest::TearDown();
    }

    // One request by one of the three ways: whether it got an answer line,
    // and that line.
    bool Ask(int way, const std::string &api, const std::string &method, const Json::Value &params,
             std::string *line, std::string *trouble)
    {
        const std::string body = service_test::Envelope(api, method, params);
        if (way == 2) {
            const appliance::CommandResult r = CallCli({api, method, Compact(params)});
            *line = r.out;
            *trouble = "exit " + std::to_string(r.status) + ": " + r.err;
            // Exit status 1 also counts as answered: whether the request succeeded is then read
            // from the code in the line, as it is for HTTP.
            return r.status == 0 || r.status == 1;
        }
        service_test::Http http;
        if (way == 0) {
            http = service_test::Post(reliability::kSocket, body);
        } else {
            http = service_test::Curl({"-H", "Authorization: Bearer " + token_, "-H",
                                       "Content-Type: application/json", "--data-binary", body,
                                       "http://127.0.0.1:" + std::to_string(port_) + "/api"});
        }
        *line = http.body;
        *trouble = "curl " + std::to_string(http.curl_status) + ", HTTP " +
                   std::to_string(http.status) + ": " + http.curl_err;
        // Judges the transport alone. A module error inside a 200 answer still returns true, and
        // the caller finds it by parsing the line.
        return http.curl_status == 0 && http.status == 200;
    }

    void Client(int id, uint64_t seed)
    {
        // Each client has its own generator, so a replayed seed gives it the same requests in the
        // same order; how the clients interleave is not reproduced.
        std::mt19937_64 rng(seed);
        const int way = id % kWays;
        for (int n = 0; n < kRequestsPerClient; ++n) {
            const int method = static_cast<int>(rng() % 3);
            const std::string name = kInterfaces[rng() % kInterfaces.size()].name;
            // Three bits, one per switch: 5 is pptp=yes ipsec=no l2tp=yes. Drawn for queries too,
            // so each request takes three draws whatever its method.
            const Switches value = Switches::FromBits(static_cast<int>(rng() % 8));
            std::ostringstream what;
            what << "client " << id << " (" << kWayNames[way] << ") request " << n + 1 << ": "
                 << kMethodNames[method];
            Json::Value params(Json::objectValue);
            std::string api = kSettingsApi;
            if (method == 0) {
                api = kStatusApi;
            } else if (method == 1) {
                params = appliance::AdapterParams(name);
                what << " " << name;
            } else {
                params = reliability::SetParams(name, value);
                what << " " << name << " " << value.Text();
            }
            size_t index = 0;
            // The entry must exist before the request leaves, or the reader could meet a value not
            // yet listed. The position is remembered rather than a pointer, because other clients'
            // push_back may move the vector's elements.
            if (method == 2) {
                std::lock_guard<std::mutex> lock(record_.mutex);
                record_.possible[name].insert(value.Bits());
                record_.updates[name].push_back({value.Bits(), Now(), 0});
                index = record_.updates[name].size() - 1;
            }
            // Sent without the lock held; otherwise the requests would run one after another and
            // nothing would be concurrent.
            std::string line, trouble;
            const bool answered =
                Ask(way, api, method == 2 ? "set" : "get", params, &line, &trouble);
            // Taken before waiting for the lock. A later time would make fewer updates count as
            // superseded and so weaken the final check.
            const int64_t done = Now();
            const Answer answer = reliability::ParseAnswer(line);
            {
                std::lock_guard<std::mutex> lock(record_.mutex);
                ++record_.requests;
                const std::string code =
                    answered && answer.parsed ? std::to_string(answer.code) : "none";
                ++record_.answers[std::string(kWayNames[way]) + " " + kMethodNames[method] + " " +
                                  code];
                if (answered && answer.parsed)
                    ++record_.codes[answer.code];
                // Only a success closes the entry. With answered left at 0, an update can't be
                // accepted as the final value.
                if (method == 2 && answered && answer.parsed && answer.code == 0)
                    record_.updates[name][index].answered = done;
            }
            // Any code but 0 is a failure here, so a request turned away because others were busy
            // would fail the test too.
            if (!answered || !answer.parsed || answer.code != 0) {
                record_.Fail(what.str() + ": " + trouble + "\n  " + line);
                continue;
            }
            if (method == 0) {
                Json::Value supported(Json::objectValue);
                supported["support_vpn_passthrough"] = true;
                // Compares the whole object, so an additional member fails as well as a wrong
                // value.
                if (answer.data != supported)
                    record_.Fail(what.str() + ": answered " + line);
            } else if (method == 1) {
                const Json::Value &d = answer.data;
                // The type is tested first because size and member lookup make sense only for an
                // object. A missing name yields null, which is not a boolean, and the size of 3
                // rules out extra members.
                const bool three_booleans =
                    d.isObject() && d.size() == 3 && d["pptp_passthrough_enable"].isBool() &&
                    d["ipsec_passthrough_enable"].isBool() && d["l2tp_passthrough_enable"].isBool();
                if (!three_booleans) {
                    record_.Fail(what.str() + ": answered " + line);
                    continue;
                }
                const Switches got{d["pptp_passthrough_enable"].asBool(),
                                   d["ipsec_passthrough_enable"].asBool(),
                                   d["l2tp_passthrough_enable"].asBool()};
                // Possible values only grow: one not there by the answer was
                // never initial nor sent.
                if (!record_.Possible(name, got.Bits()))
                    record_.Fail(what.str() + ": answered " + got.Text() + ", never the value of " +
                                 name);
            } else if (!answer.data.isNull()) {
                record_.Fail(what.str() + ": answered " + line);
            }
        }
    }

    // Reads every settings file (and temporary file) over and over, until
    // told to stop.
    void Reader()
    {
        // Used by the reader thread alone, so it needs no lock. It starts true for interfaces
        // whose file exists from the beginning.
        std::map<std::string, bool> had_settings;
        for (const Start &start : kInterfaces)
            had_settings[start.name] = start.has_file;
        // Looked at once per round: a round under way still covers every interface before the
        // thread ends.
        while (!stop_reader_) {
            for (const Start &start : kInterfaces) {
                const std::string paths[2] = {ConfPath(start.name), TmpPath(start.name)};
                // Index 0 is the settings file and 1 the temporary one. The temporary file may be
                // absent or empty at any moment; only broken content or a value never sent is a
                // failure there.
                for (int tmp = 0; tmp < 2; ++tmp) {
                    const Reading r = reliability::ReadSettings(paths[tmp]);
                    ++reads_;
                    if (r.kind == Reading::kBroken) {
                        record_.Fail(paths[tmp] + " read as " + r.why + ":\n" + r.content);
                    } else if (r.kind == Reading::kSettings) {
                        if (!tmp)
                            had_settings[start.name] = true;
                        if (!record_.Possible(start.name, r.value.Bits()))
                            record_.Fail(paths[tmp] + " holds " + r.value.Text() + ", never sent");
                    } else if (r.kind == Reading::kEmpty && !tmp && had_settings[start.name]) {
                        // The module creates an empty settings file before
                        // the first commit; one that held settings never
                        // becomes empty.
                        record_.Fail(paths[tmp] + " is empty after it held settings");
                    }
                }
            }
        }
    }

    const std::string kTokenFile = std::string(reliability::kWorkDir) + "/token";
    const std::string token_ = "reliability-token-7Qx";
    int port_ = 0;
    std::unique_ptr<Process> server_;
    Record record_;
    std::atomic<bool> stop_reader_{false};
    std::atomic<long> reads_{0};
};

TEST_F(ConcurrencyTest, EveryAnswerAllowedAndTheEndConsistent)
{
    const uint64_t seed = reliability::RunSeed();
    // Done before any thread starts, hence without the lock. An interface without a file enters 0,
    // all off, which is what a query may answer before the first update.
    for (const Start &start : kInterfaces)
        record_.possible[start.name].insert(start.value.Bits());
    const auto begun = std::chrono::steady_clock::now();

    std::thread reader([this] { Reader(); });
    std::vector<std::thread> clients;
    // The multiplier is odd, so with 64-bit wraparound every id gets a different seed. The id is
    // captured by value because the loop changes it while threads start.
    for (int id = 0; id < kClientsPerWay * kWays; ++id)
        clients.emplace_back(
            [this, id, seed] { Client(id, seed + 0x9e3779b97f4a7c15ULL * (id + 1)); });
    for (std::thread &client : clients)
        client.join();
    // Set only after all clients are done, so that the reader is at work through every update.
    stop_reader_ = true;
    reader.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();

    // The server has to be gone before the check for remaining processes, which would otherwise
    // find it, and before the files are taken as final.
    EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err();
    server_.reset();
    EXPECT_EQ(std::vector<std::string>(), appliance::AwaitNoOtherProcess())
        << "left running after the stop";

    std::ostringstream figures;
    figures << "[ figures  ] " << clients.size() << " clients, requests " << record_.requests
            << " in " << elapsed << " s; settings files read " << reads_
            << " times\n[ figures  ] answers by code:";
    for (const auto &entry : record_.codes)
        figures << " " << entry.first << " x" << entry.second;
    figures << "\n[ figures  ] by way, method and code:";
    for (const auto &entry : record_.answers)
        figures << " [" << entry.first << "] x" << entry.second;
    std::cout << figures.str() << std::endl;
    for (const std::string &failure : record_.failures)
        ADD_FAILURE() << failure;
    // 12 x 3 x 16 = 576. Failed requests are counted too, so a difference means that a client
    // didn't run its full loop.
    EXPECT_EQ(kClientsPerWay * kWays * kRequestsPerClient, record_.requests);

    EXPECT_EQ(std::vector<std::string>(), Leftovers()) << "left in the settings folder";

    // The files hold a last update of each interface: one that no other
    // update of it began after the end of. An earlier one would be an update
    // lost.
    std::map<std::string, Switches> final_values;
    for (const Start &start : kInterfaces) {
        const Reading r = reliability::ReadSettings(ConfPath(start.name));
        const auto &updates = record_.updates[start.name];
        // Holds values, not updates: several updates may overlap at the end, and any of their
        // values is then right.
        std::set<int> last;
        for (const Update &u : updates) {
            // Say A ran from 10 to 20, B from 15 to 30 and C from 25 to 40. C was sent after A was
            // answered, so A is out; nothing was sent after 30, so B and C both stay and either
            // value is accepted. An update never supersedes itself, as its sent is not later than
            // its answered.
            const bool superseded =
                std::any_of(updates.begin(), updates.end(), [&](const Update &later) {
                    return u.answered > 0 && later.sent > u.answered;
                });
            if (u.answered > 0 && !superseded)
                last.insert(u.bits);
        }
        // An interface no client updated must be as it started: queries alone may neither change
        // its file nor create one.
        if (updates.empty()) {
            if (start.has_file) {
                EXPECT_EQ(Reading::kSettings, r.kind) << start.name << ": " << r.why;
                EXPECT_EQ(start.value, r.value) << start.name;
            } else {
                EXPECT_EQ(Reading::kAbsent, r.kind) << start.name;
            }
        } else {
            ASSERT_EQ(Reading::kSettings, r.kind) << start.name << ": " << r.why << "\n"
                                                  << r.content;
            std::string choices;
            for (int bits : last)
                choices += " [" + Switches::FromBits(bits).Text() + "]";
            EXPECT_TRUE(last.count(r.value.Bits())) << start.name << " holds " << r.value.Text()
                                                    << ", not one of its last updates:" << choices;
        }
        // A second opinion on the same file: the strict parser of the tests and the core library's
        // reader must agree on the value.
        Switches library;
        std::string why;
        if (r.kind == Reading::kSettings) {
            EXPECT_TRUE(reliability::LibraryReads(ConfPath(start.name), &library, &why)) << why;
            EXPECT_EQ(r.value, library) << start.name;
        }
        // Entered for every interface, also one without a file, which counts as all off.
        final_values[start.name] = r.value;
        // The server has been stopped by now, so this answer can't come from anything it held in
        // memory.
        const TAVO::Answer got = Get(start.name);
        EXPECT_EQ(Json::Value(appliance::Switches(r.value.pptp, r.value.ipsec, r.value.l2tp)),
                  got.data)
            << start.name << ": " << appliance::Encode(got);
    }

    // Both sides have their rules sorted, so order doesn't matter, but the number of hooks does: a
    // hook added twice by competing updates would show as a difference.
    const reliability::Rules expected = reliability::RulesFor(final_values);
    const reliability::Rules actual = reliability::RulesInForce();
    EXPECT_TRUE(expected == actual) << "rules in force differ from the settings files:\n"
                                    << reliability::RulesDiff(expected, actual);
}

} // namespace
