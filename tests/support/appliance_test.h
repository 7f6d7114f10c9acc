// The fixture of every test that runs inside the emulated appliance: the
// module's, and, derived from it, the firewall's, the VPN software's and the
// reliability tests'.
//
// The test program runs inside the appliance's namespaces (the CTest command
// wraps it in device/appliance.sh), so the module meets the device's own
// /etc, /sys, /proc, /dev/log and iptables. Every test starts from the same
// device state: platform information of a router, no settings files, the
// factory port forwards in place, and a recording stand-in for the
// firewall-security script.
#ifndef TESTS_SUPPORT_APPLIANCE_TEST_H
#define TESTS_SUPPORT_APPLIANCE_TEST_H

#include "common/unique_fd.h"
#include "device_names.h"
#include "files.h"
#include "process.h"

#include <tavo/webapi_host.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <string>
#include <vector>

namespace appliance {

constexpr char kInfoFile[] = "/etc/tavoinfo.conf";
constexpr char kRecordDir[] = "/run/fwtest";
// How long a test waits for what must come: long enough for a loaded
// machine, reached only when something is broken.
constexpr std::chrono::seconds kPatience{30};

struct LogLine {
    int priority;
    std::string message; // the text after "ident[pid]: "
};

// Datagram receiver bound at /dev/log, where syslog(3) of this process and
// of its children sends.
class SyslogReceiver {
public:
    SyslogReceiver();
    // Every line that has arrived so far.
    std::vector<LogLine> Drain();

private:
    tavo::common::UniqueFd fd_;
};

using CommandResult = testsupport::Output;

// Runs argv without a shell and waits for it.
inline CommandResult RunCommand(const std::vector<std::string> &argv)
{
    return testsupport::Run(argv);
}
// Run, and fail the test when the command does not exit 0.
void MustRun(const std::vector<std::string> &argv);

// Files (files.h).
using testsupport::Exists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RemoveTree;
using testsupport::WriteFile;

// The processes of this appliance other than the test itself, as "pid: command
// line". The appliance's mount namespace is its own: those of the machine and
// of other test runs' appliances are not seen.
std::vector<std::string> OtherProcesses();
// Polls until none is left; what is left when the patience ran out.
std::vector<std::string> AwaitNoOtherProcess();
// Ends every one of them with SIGKILL, so that a failed check leaves nothing
// running after the test.
void KillOtherProcesses();

// A regular expression for a printf format as logged by the module: the
// leading "%s:%d " is the module's source name and a line, "%d" a number,
// "%s" any text, "%04X" four or more hex digits; all else literal.
std::string FormatPattern(const std::string &format);

// Build-tree locations, from the build.
std::string ModulesDir();
std::string BinDir();
std::string FiuLibDir();
// Whether the build has the core library's fault-injection build (libfiu found).
bool HaveFiu();

class ApplianceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // One request through the command-line host, `tavo-webapi call ARGS`;
    // with fiu_point, under the core library's test build with that failure
    // point enabled.
    static CommandResult CallCli(const std::vector<std::string> &args,
                                 const std::string &fiu_point = "");

    // One request through the host's loader, in this process.
    TAVO::Answer Call(const std::string &api, const std::string &method,
                      const Json::Value &params = Json::Value(Json::objectValue));
    TAVO::Answer Status() { return Call(kStatusApi, "get"); }
    TAVO::Answer Get(const std::string &adapter);
    TAVO::Answer Set(const std::string &adapter, bool pptp, bool ipsec, bool l2tp);

    // Log lines since the last call, checked against formats in order.
    void ExpectLogs(const std::vector<std::string> &formats);
    // Log lines since the last call, but the authentication facility's
    // (the host's audit trail), which TakeAuthLines gives.
    std::vector<LogLine> TakeLogs();
    std::vector<LogLine> TakeAuthLines();

    // Device state.
    void SetPlatformInfo(const std::string &content);
    // The factory port forwards in place (present) or no port forward at all.
    void SetDnatRule(bool present);
    // Replace the kernel's table list by content (nullptr: no list at all).
    void SetTableList(const char *content);
    // Point /sbin/iptables-save at path (the real tool by default).
    void SetDumpCommand(const std::string &path);
    // A stand-in dump command that prints content.
    void SetFakeDump(const std::string &content);
    // Hide /sys/class/net so that enumerating interfaces fails.
    void HideInterfaces();
    // Put /etc/fw_security on a file system of bytes size (and at most
    // inodes files and folders, its root counted, when not 0).
    void SmallConfFs(size_t bytes, int inodes = 0);

    // The recording script: what run n (from 1) saw and how it behaves.
    void InstallRecordingScript();
    int ScriptRuns();
    std::string ScriptRun(int n); // "restart\n", then "== NAME\n" and the content of each file
    void ScriptExit(int run, int status);
    // One of: rm-tmp, empty-dir-at-tmp, dir-at-tmp, dir-at-conf.
    void ScriptAction(int run, const std::string &action);

    std::string ConfPath(const std::string &ifname) const;
    std::string TmpPath(const std::string &ifname) const;

    // The host with the build's modules loaded, and the /dev/log receiver:
    // one of each for the whole test program.
    static TAVO::ModuleHost &Host();
    static SyslogReceiver &Syslog();

private:
    bool proc_replaced_ = false;
    bool sys_replaced_ = false;
    bool conf_fs_mounted_ = false;
};

// Test names of a table of cases that have a "name" member.
template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

// The answer as its envelope line, for readable failures.
std::string Encode(const TAVO::Answer &answer);
Json::Value Switches(bool pptp, bool ipsec, bool l2tp);
// The parameters of a query and of an update of adapter.
Json::Value AdapterParams(const std::string &adapter);
Json::Value SetParams(const std::string &adapter, bool pptp, bool ipsec, bool l2tp);
// A settings file exactly as the module writes it anew.
std::string SettingsText(bool pptp, bool ipsec, bool l2tp);

} // namespace appliance

// A table's case type prints as its name in test output (declare it beside
// the type, so that the test framework finds it).
#define APPLIANCE_CASE_PRINTS_NAME(Case)                                                           \
    inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

#endif // TESTS_SUPPORT_APPLIANCE_TEST_H
