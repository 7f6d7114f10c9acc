// Crash consistency: the service is killed by SIGKILL at random moments of
// updates (before, while and after the firewall script runs), and every time
// the settings file is still the old one or the new one, whole; a restarted
// service then updates and answers as if nothing had happened, leaving no
// temporary file, with the rules in force following the settings files.
#include "reliability_test.h"
#include "service_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

namespace {

using appliance::kPatience;
using appliance::kScript;
using appliance::kSettingsApi;
using appliance::kStatusApi;
using reliability::Answer;
using reliability::RawHttp;
using reliability::Reading;
using reliability::Switches;
using service_test::Process;

constexpr int kKills = 300;

// The real script under another name; in its place, the same script with
// the real-time clock noted just before it starts and just after it ends, so
// that each kill can be placed against the run it interrupted (or not).
const std::string kRealScript = std::string(kScript) + ".real";
const std::string kStarted = std::string(reliability::kWorkDir) + "/started";
const std::string kEnded = std::string(reliability::kWorkDir) + "/ended";
const std::string kTimedScript = "#!/bin/sh\n"
                                 "date +%s%N > " +
                                 kStarted + ".new && mv -f " + kStarted + ".new " + kStarted +
                                 "\n" + kRealScript +
                                 " \"$@\"\n"
                                 "rc=$?\n"
                                 "date +%s%N > " +
                                 kEnded + ".new && mv -f " + kEnded + ".new " + kEnded +
                                 "\n"
                                 "exit \"$rc\"\n";

enum Phase { kBeforeScript, kDuringScript, kAfterScript, kPhases };
const char *const kPhaseNames[] = {"before script", "during script", "after script"};

int64_t Marker(const std::string &path)
{
    const std::string text = appliance::ReadFile(path);
    return text.empty() ? -1 : std::strtoll(text.c_str(), nullptr, 10);
}

void ClearMarkers()
{
    unlink(kStarted.c_str());
    unlink(kEnded.c_str());
}

// Running means of where an update spends its time, in nanoseconds: from
// sending the request to the script's start, the script, and from its end
// to the answer. They place the random delays of the kills.
struct Timeline {
    double to_script = 0, script = 0, to_answer = 0;
    int samples = 0;

    void Add(int64_t sent, int64_t started, int64_t ended, int64_t answered)
    {
        if (started < sent || ended < started || answered < ended)
            return;
        const double w = samples < 8 ? 1.0 / (samples + 1) : 0.125;
        to_script += w * (static_cast<double>(started - sent) - to_script);
        script += w * (static_cast<double>(ended - started) - script);
        to_answer += w * (static_cast<double>(answered - ended) - to_answer);
        ++samples;
    }
};

struct PrintAtExit {
    std::function<std::string()> text;
    ~PrintAtExit() { std::cout << text() << std::endl; }
};

class CrashTest : public reliability::ReliabilityTest {
protected:
    void SetUp() override
    {
        ReliabilityTest::SetUp();
        if (HasFatalFailure())
            return;
        appliance::WriteFile(kRealScript, appliance::ReadFile(kScript), 0755);
        appliance::WriteFile(kScript, kTimedScript, 0755);
        for (const Start &start : kInterfaces) {
            if (start.has_file)
                committed_[start.name] = start.value;
        }
        StartService();
    }

    void TearDown() override
    {
        if (server_)
            server_->Signal(SIGTERM);
        server_.reset();
        EXPECT_EQ(std::vector<std::string>(), appliance::AwaitNoOtherProcess())
            << "left running at the end";
        ReliabilityTest::TearDown();
    }

    void StartService()
    {
        server_ =
            std::make_unique<Process>(service_test::Serve({"--modules", appliance::ModulesDir()}));
        ASSERT_TRUE(service_test::WaitFor(
            [this] { return service_test::Answers(reliability::kSocket) || !server_->Running(); }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
    }

    // One request, answered within the patience; its answer.
    Answer Request(const std::string &api, const std::string &method, const Json::Value &params)
    {
        RawHttp http;
        EXPECT_TRUE(http.Send(reliability::kSocket, service_test::Envelope(api, method, params)));
        EXPECT_TRUE(http.Await(kPatience))
            << "no answer to " << api << " " << method << ": " << http.Raw();
        EXPECT_EQ(200, http.Status()) << http.Raw();
        const Answer answer = reliability::ParseAnswer(http.Body());
        EXPECT_TRUE(answer.parsed) << http.Body();
        ++codes_[answer.parsed ? answer.code : -1000];
        ++requests_;
        return answer;
    }

    Switches Stored(const std::string &name) const
    {
        const auto it = committed_.find(name);
        return it == committed_.end() ? Switches{} : it->second;
    }

    // A value other than the stored one, so that the old and the new file
    // can be told apart.
    Switches Another(const std::string &name)
    {
        const int stored = Stored(name).Bits();
        return Switches::FromBits((stored + 1 + static_cast<int>(rng_() % 7)) % 8);
    }

    // The settings file as a reader finds it, read strictly and by the
    // core library, against what it may be.
    void ExpectFile(const std::string &name, const std::vector<std::optional<Switches>> &allowed,
                    Reading *found)
    {
        ExpectFile(name + ".conf", ConfPath(name), allowed, found);
    }

    void ExpectFile(const std::string &name, const std::string &path,
                    const std::vector<std::optional<Switches>> &allowed, Reading *found)
    {
        const Reading r = reliability::ReadSettings(path);
        *found = r;
        ASSERT_NE(Reading::kBroken, r.kind) << name << ": " << r.why << "\n" << r.content;
        if (r.kind != Reading::kAbsent) {
            Switches library;
            std::string why;
            ASSERT_TRUE(reliability::LibraryReads(path, &library, &why)) << name << ": " << why;
            EXPECT_EQ(r.value, library) << name << ": the core library reads " << library.Text();
        }
        std::string choices;
        for (const auto &a : allowed) {
            // No file stands for all off; so does the empty file that the
            // module's update creates before its first commit, and only then.
            const bool match = a ? (r.kind == Reading::kSettings && r.value == *a)
                                 : (r.kind == Reading::kAbsent || r.kind == Reading::kEmpty);
            if (match)
                return;
            choices += "\n  " + (a ? a->Text() : std::string("no settings"));
        }
        const char *const kinds[] = {"no file", "an empty file", "", ""};
        ADD_FAILURE() << name << " holds "
                      << (r.kind == Reading::kSettings ? r.value.Text() : kinds[r.kind])
                      << ", none of:" << choices << "\n"
                      << r.content;
    }

    std::map<std::string, Switches> AllStored() const { return committed_; }

    std::unique_ptr<Process> server_;
    std::map<std::string, Switches> committed_; // what each settings file holds
    std::mt19937_64 rng_{reliability::RunSeed()};
    std::map<int, int> codes_;
    int requests_ = 0;
};

TEST_F(CrashTest, SettingsSurviveKillsAtEveryStepOfAnUpdate)
{
    const auto begun = std::chrono::steady_clock::now();
    Timeline timeline;
    int phases[kPhases] = {0, 0, 0};
    int kills_after_answer = 0, unanswered = 0, answered = 0;
    int file_old = 0, file_new = 0, empty_after_kill = 0;
    int tmp_left = 0, other_left = 0, orphans = 0;
    std::map<std::string, int> left_names;
    // Printed however the test ends, so that a failure shows where it stood.
    const PrintAtExit print_figures{[&] {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        std::ostringstream figures;
        figures << "[ figures  ] kills " << phases[0] + phases[1] + phases[2] << ": "
                << kPhaseNames[0] << " " << phases[0] << ", " << kPhaseNames[1] << " " << phases[1]
                << ", " << kPhaseNames[2] << " " << phases[2] << " (" << kills_after_answer
                << " of them after the answer)\n"
                << "[ figures  ] killed updates: answered " << answered << ", unanswered "
                << unanswered << "; file after the kill: old " << file_old << " ("
                << empty_after_kill << " of them the empty file of a first update), new "
                << file_new << "\n"
                << "[ figures  ] left after a kill: " << tmp_left << " temporary settings files, "
                << other_left << " other files;";
        for (const auto &entry : left_names)
            figures << " " << entry.first << " x" << entry.second;
        figures << "\n[ figures  ] kills that left a child of the service running: " << orphans
                << "\n"
                << "[ figures  ] requests " << requests_ << " (" << unanswered
                << " of them killed before their answer), answers by code:";
        for (const auto &entry : codes_)
            figures << " "
                    << (entry.first == -1000 ? std::string("unparsable")
                                             : std::to_string(entry.first))
                    << " x" << entry.second;
        figures << "\n[ figures  ] mean update: " << timeline.to_script / 1e6
                << " ms to the script, " << timeline.script / 1e6 << " ms script, "
                << timeline.to_answer / 1e6 << " ms to the answer; elapsed " << elapsed << " s";
        return figures.str();
    }};

    // Timings of whole updates first, to aim the first kills.
    auto update = [&](const std::string &name, const Switches &value) {
        ClearMarkers();
        const int64_t sent = reliability::RealtimeNs();
        const Answer answer = Request(kSettingsApi, "set", reliability::SetParams(name, value));
        const int64_t done = reliability::RealtimeNs();
        EXPECT_EQ(0, answer.code) << "update of " << name << " to " << value.Text();
        if (answer.code == 0)
            committed_[name] = value;
        timeline.Add(sent, Marker(kStarted), Marker(kEnded), done);
    };
    for (const Start &start : kInterfaces) {
        if (start.has_file)
            update(start.name, Another(start.name));
    }
    ASSERT_FALSE(HasFailure());

    for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
        const Start &target = kInterfaces[rng_() % kInterfaces.size()];
        const std::string name = target.name;
        // Now and then an interface that started without a settings file
        // loses it again (a reset of its settings), so that kills meet
        // first updates too.
        if (!target.has_file && committed_.count(name) && rng_() % 3 == 0) {
            ASSERT_EQ(0, unlink(ConfPath(name).c_str())) << std::strerror(errno);
            committed_.erase(name);
        }
        const Switches old_value = Stored(name);
        const bool had_file = committed_.count(name) > 0;
        const Switches new_value = Another(name);

        // The phase aimed at takes turns; where the kill landed is told by
        // the script's own marks afterwards.
        const double begin[kPhases] = {0, timeline.to_script, timeline.to_script + timeline.script};
        const double total = timeline.to_script + timeline.script + timeline.to_answer;
        const double end[kPhases] = {begin[1], begin[2], total * 1.25};
        const Phase aim = static_cast<Phase>(kill % kPhases);
        std::uniform_real_distribution<double> pick(begin[aim], end[aim]);
        const auto delay = std::chrono::microseconds(static_cast<int64_t>(pick(rng_) / 1000));
        std::ostringstream trace;
        trace << "kill " << kill + 1 << ": update of " << name << " from "
              << (had_file ? old_value.Text() : "no settings") << " to " << new_value.Text()
              << ", killed " << delay.count() << " us after sending";
        SCOPED_TRACE(trace.str());

        ClearMarkers();
        RawHttp http;
        ASSERT_TRUE(http.Send(
            reliability::kSocket,
            service_test::Envelope(kSettingsApi, "set", reliability::SetParams(name, new_value))));
        const bool answered_before = http.Await(delay); // the deliberate random delay
        const int64_t killed_at = reliability::RealtimeNs();
        ASSERT_EQ(128 + SIGKILL, server_->Signal(SIGKILL));
        server_.reset();
        http.Await(kPatience); // whatever the service had sent before it died

        // What the service left running finishes by itself; nothing stays.
        if (!appliance::OtherProcesses().empty())
            ++orphans;
        ASSERT_EQ(std::vector<std::string>(), appliance::AwaitNoOtherProcess())
            << "still running after the kill";

        const int64_t started = Marker(kStarted), ended = Marker(kEnded);
        const Phase phase = started < 0 || started > killed_at ? kBeforeScript
                            : ended < 0 || ended > killed_at   ? kDuringScript
                                                               : kAfterScript;
        ++phases[phase];
        if (answered_before)
            ++kills_after_answer;

        // The answer, when one came, is the truth about the file.
        std::vector<std::optional<Switches>> allowed;
        if (http.Complete()) {
            ++answered;
            EXPECT_EQ(200, http.Status()) << http.Raw();
            const Answer answer = reliability::ParseAnswer(http.Body());
            ++codes_[answer.parsed ? answer.code : -1000];
            ++requests_;
            EXPECT_TRUE(answer.parsed && answer.code == 0) << "answered " << http.Body();
            allowed.push_back(new_value);
        } else {
            ++unanswered;
            ++requests_;
            allowed.push_back(had_file ? std::optional<Switches>(old_value) : std::nullopt);
            allowed.push_back(new_value);
        }
        Reading found;
        ExpectFile(name, allowed, &found);
        if (HasFailure())
            break;
        if (found.kind == Reading::kSettings && found.value == new_value) {
            ++file_new;
            committed_[name] = new_value;
        } else {
            ++file_old;
            empty_after_kill += found.kind == Reading::kEmpty;
        }
        // The firewall script reads a temporary file as the interface's
        // settings while it exists: one left behind is empty (created, not
        // yet written) or holds the new value, whole.
        if (appliance::Exists(TmpPath(name)))
            ExpectFile(name + ".conf.tmp", TmpPath(name), {std::nullopt, new_value}, &found);
        for (const std::string &left : Leftovers()) {
            // By kind: the module's temporary file, the core library's new
            // file of a write (whose last six characters are random), other.
            std::string kind = left;
            if (kind.rfind(name + ".", 0) == 0)
                kind = "<if>" + kind.substr(name.size());
            const size_t marker = kind.find(".tlibc-new-");
            if (marker != std::string::npos)
                kind = kind.substr(0, marker) + ".tlibc-new-*";
            ++left_names[kind];
            if (left == name + ".conf.tmp")
                ++tmp_left;
            else
                ++other_left;
        }

        // A new service: the next update of the interface commits, removes
        // what the killed one left, and the queries agree with it.
        StartService();
        if (HasFatalFailure())
            break;
        const Switches next = Another(name);
        update(name, next);
        EXPECT_EQ(std::vector<std::string>(), Leftovers()) << "left by the update after the kill";
        ExpectFile(name, {next}, &found);
        for (const Start &start : kInterfaces) {
            const Answer got = Request(kSettingsApi, "get", appliance::AdapterParams(start.name));
            const Switches want = Stored(start.name);
            EXPECT_EQ(0, got.code);
            EXPECT_EQ(Json::Value(appliance::Switches(want.pptp, want.ipsec, want.l2tp)), got.data)
                << start.name << " should answer " << want.Text();
        }
        const Answer status = Request(kStatusApi, "get", Json::Value(Json::objectValue));
        EXPECT_EQ(0, status.code);
        EXPECT_TRUE(status.data["support_vpn_passthrough"].asBool());

        const reliability::Rules expected = reliability::RulesFor(AllStored());
        const reliability::Rules actual = reliability::RulesInForce();
        EXPECT_TRUE(expected == actual) << "rules in force differ from the settings files:\n"
                                        << reliability::RulesDiff(expected, actual);
        CheckLogs(trace.str());
    }

    // The kills covered the whole window of an update.
    if (!HasFailure()) {
        for (int p = 0; p < kPhases; ++p)
            EXPECT_GT(phases[p], 0) << "no kill landed " << kPhaseNames[p];
    }
}

// What a kill leaves must not outlive the next update of another interface:
// the firewall script takes the temporary file of the update in flight for
// that interface's settings, and a leftover of a cut-off update is older
// than that one. Here the leftover is laid out as a kill right after the
// module created it leaves it (empty: all off); the update of another
// interface must keep the first one's rules in line with its settings file,
// and remove the leftover.
class LeftoverTest : public reliability::ReliabilityTest {};

TEST_F(LeftoverTest, TemporaryFileLeftByAKillDoesNotMisleadTheNextUpdateOfAnotherInterface)
{
    ASSERT_EQ("{\"error_code\":0,\"data\":null}", appliance::Encode(Set("wan", true, true, true)));
    appliance::WriteFile(TmpPath("wan"), "");
    ASSERT_EQ("{\"error_code\":0,\"data\":null}",
              appliance::Encode(Set("br-lan", false, true, false)));

    std::map<std::string, Switches> settings;
    for (const Start &start : kInterfaces) {
        const Reading r = reliability::ReadSettings(ConfPath(start.name));
        if (r.kind == Reading::kSettings)
            settings[start.name] = r.value;
    }
    EXPECT_EQ(Switches({true, true, true}), settings["wan"]);
    const reliability::Rules expected = reliability::RulesFor(settings);
    const reliability::Rules actual = reliability::RulesInForce();
    EXPECT_TRUE(expected == actual) << "rules in force differ from the settings files:\n"
                                    << reliability::RulesDiff(expected, actual);
    EXPECT_EQ(Json::Value(appliance::Switches(true, true, true)), Get("wan").data)
        << "the query answers the settings file, the rules enforce the leftover";
    EXPECT_FALSE(appliance::Exists(TmpPath("wan")));
}

} // namespace
