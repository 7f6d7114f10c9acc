// What each switch did: one query, answered from the firewall program's
// counters as they stand at the time of the request.
#include "TAVO.Core.Security.FirewallCounters.h"

#include <tavo/tlibc.h>
#include <tavo/webapi.h>

#include <json/value.h>

#include <syslog.h>

#include <cstdio>
#include <sstream>
#include <string>

// Answers one query by running a child program, reading its text output whole and turning it into
// JSON line by line. Parsing starts only after the child has ended with status zero, and either
// step failing gives an error answer rather than partial counts. The line with the time must come
// before the count lines, and an interface's object is created when its first count line arrives.
// Nothing is kept between requests.
#define COUNTERS_EXPORT __attribute__((visibility("default")))

namespace {

constexpr char kLogSource[] = "TAVO.Core.Security.FirewallCounters";
constexpr char kScript[] = "/etc/fw_security/sysconf/iptables_security.sh";
const char *const kSwitches[] = {"pptp", "ipsec", "l2tp"};

// Everything the program printed, and whether it succeeded.
bool RunCounters(std::string *output)
{
    FILE *stream = TLIBCPopen(kScript, "r", "status", "--counters", static_cast<char *>(nullptr));
    if (stream == nullptr)
        return false;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), stream)) > 0;)
        output->append(buffer, n);
    // Output already appended stays in the string on a non-zero status, so the caller must go by
    // the result.
    return TLIBCPclose(stream) == 0;
}

// An interface's object with every switch and family at zero.
Json::Value ZeroCounts(const std::string &id)
{
    Json::Value counts(Json::objectValue);
    counts["blocked"] = 0;
    counts["admitted"] = 0;
    Json::Value iface(Json::objectValue);
    iface["id"] = id;
    for (const char *sw : kSwitches) {
        iface[sw]["ipv4"] = counts;
        iface[sw]["ipv6"] = counts;
    }
    return iface;
}

bool KnownSwitch(const std::string &sw)
{
    // A switch added to kSwitches must be compared here too, or its zeros would be reported while
    // its count lines fail the parse.
    return sw == kSwitches[0] || sw == kSwitches[1] || sw == kSwitches[2];
}

// One "counts IF SWITCH FAMILY BLOCKED ADMITTED" line into data.
bool ReadCounts(std::istringstream &words, Json::Value *data)
{
    std::string id, sw, family;
    Json::UInt64 blocked = 0, admitted = 0;
    // Names are checked before data is touched, since indexing with an unknown one would create a
    // new member.
    if (!(words >> id >> sw >> family >> blocked >> admitted) || !KnownSwitch(sw) ||
        (family != "ipv4" && family != "ipv6"))
        return false;
    Json::Value &interfaces = (*data)["interfaces"];
    // Only the last interface is compared, so an interface's lines must be adjacent: ids a, b, a
    // give three objects.
    if (interfaces.empty() || interfaces[interfaces.size() - 1]["id"].asString() != id)
        interfaces.append(ZeroCounts(id));
    Json::Value &counts = interfaces[interfaces.size() - 1][sw][family];
    counts["blocked"] = blocked;
    counts["admitted"] = admitted;
    return true;
}

// The answer's data from the program's output; false when it is not the
// program's form (see iptables_security's status --counters).
bool Parse(const std::string &output, Json::Value *data)
{
    (*data)["applied_at"] = Json::Value();
    (*data)["interfaces"] = Json::Value(Json::arrayValue);
    std::istringstream lines(output);
    bool applied_seen = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, value;
        words >> kind;
        // A malformed or early counts line falls through to the next test, which refuses it, as it
        // does a blank line.
        if (kind == "counts" && applied_seen && ReadCounts(words, data))
            continue;
        if (kind != "applied_at" || applied_seen || !(words >> value))
            return false;
        applied_seen = true;
        if (value == "unknown")
            continue;
        Json::Int64 seconds = -1;
        std::istringstream number(value);
        // The eof test refuses trailing characters: "12x" stops at the x, while "12" is read to
        // its end.
        if (!(number >> seconds) || seconds < 0 || !number.eof())
            return false;
        (*data)["applied_at"] = seconds;
    }
    // Empty output fails, but an applied_at line alone succeeds with no interfaces.
    return applied_seen;
}

} // namespace

extern "C" {

COUNTERS_EXPORT void APIFirewallCountersGet(TAVO::APIRequest * /*request*/,
                                            TAVO::APIResponse *response)
{
    std::string output;
    Json::Value data(Json::objectValue);
    if (!RunCounters(&output)) {
        syslog(LOG_ERR, "%s:%d firewall counters not read[0x%04X %s:%d]", kLogSource, __LINE__,
               TLIBCErrGet(), TLIBCErrorGetFile(), TLIBCErrorGetLine());
        response->SetError(kErrCountersInternal, Json::Value());
        return;
    }
    if (!Parse(output, &data)) {
        syslog(LOG_ERR, "%s:%d firewall counters unreadable", kLogSource, __LINE__);
        response->SetError(kErrCountersInternal, Json::Value());
        return;
    }
    response->SetSuccess(data);
}

// A namespace-scope const has internal linkage in C++ unless first declared extern.
COUNTERS_EXPORT extern const APIEntry gTable[];
const APIEntry gTable[] = {
    {"TAVO.Core.Security.FirewallCounters", 1, "get", APIFirewallCountersGet},
    {nullptr, 0, nullptr, nullptr},
};

COUNTERS_EXPORT const APIEntry *GetAPITable(void) { return gTable; }

} // extern "C"
