// VPN passthrough module of the management web-API service.
//
// Three methods: whether the device supports passthrough at all, the stored
// switches of one interface, and an update of them that is applied by the
// firewall-security script before it is committed to the settings file.

#include "TAVO.Core.Security.VPNPassthrough.h"

#include <tavo/network.h>
#include <tavo/tlibc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#define VPN_EXPORT __attribute__((visibility("default")))

namespace {

constexpr char kLogSource[] = "TAVO.Core.Security.VPNPassthrough";

constexpr int kBufSize = 1024;       // values and lines read from files and commands
constexpr int kContainerSize = 1024; // initial size of platform containers
constexpr int kIfNameSize = 16;      // IFNAMSIZ: 15 characters and the zero
constexpr int kExecOptions = 187;    // TLIBC_EXEC_DEFAULT

constexpr char kInfoFile[] = "/etc/tavoinfo.conf";
constexpr char kTableList[] = "/proc/net/ip_tables_names";
constexpr char kDumpCmd[] = "/sbin/iptables-save";
constexpr char kDnatMark[] = "-j DNAT";
constexpr char kConfDir[] = "/etc/fw_security";
constexpr char kScript[] = "/etc/fw_security/sysconf/iptables_security.sh";
constexpr char kSection[] = "SETTINGS";
constexpr char kOn[] = "yes";
constexpr char kOff[] = "no";

constexpr char kPptpKey[] = "pptp_passthrough_enable";
constexpr char kIpsecKey[] = "ipsec_passthrough_enable";
constexpr char kL2tpKey[] = "l2tp_passthrough_enable";
constexpr const char *kSwitchKeys[] = {kPptpKey, kIpsecKey, kL2tpKey};

} // namespace

// Every message goes to LOG_ERR. The bracketed form carries the core
// library's last error; it is read in a fixed order before formatting
// because the order in which arguments are evaluated is not.
#define VPN_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kLogSource, __LINE__, ##__VA_ARGS__)
#define VPN_LOG_TLIBC(fmt, ...)                                                                    \
    do {                                                                                           \
        const int err_code_ = TLIBCErrGet();                                                       \
        const char *err_file_ = TLIBCErrorGetFile();                                               \
        const int err_line_ = TLIBCErrorGetLine();                                                 \
        syslog(LOG_ERR, "%s:%d " fmt "[0x%04X %s:%d]", kLogSource, __LINE__, ##__VA_ARGS__,        \
               err_code_, err_file_, err_line_);                                                   \
    } while (0)

namespace {

// A parameter's value, or null when the request does not carry it; only a
// reported parameter is fetched.
Json::Value FetchParam(TAVO::APIRequest *request, const char *name)
{
    if (!request->HasParam(name))
        return Json::Value();
    return request->GetParam(name, Json::Value());
}

bool FetchSwitch(TAVO::APIRequest *request, const char *name)
{
    const Json::Value value = FetchParam(request, name);
    return value.isBool() && value.asBool();
}

// 0 when the platform information file says: topologies supported, and the
// device is a router or a bridge.
int CheckPlatformInfo(char *value)
{
    int rc = TLIBCFileGetKeyValue(kInfoFile, "support_net_topology", value, kBufSize, 0);
    if (rc < 0) {
        VPN_LOG_TLIBC("Get key fail!");
        return kErrInternal;
    }
    if (rc == 0 || strcmp(value, "yes") != 0)
        return kErrUnsupported;

    rc = TLIBCFileGetKeyValue(kInfoFile, "net_topology", value, kBufSize, 0);
    if (rc < 0) {
        VPN_LOG_TLIBC("Get key fail!");
        return kErrInternal;
    }
    if (rc == 0)
        return kErrUnsupported;
    if (strcmp(value, "router") == 0 || strcmp(value, "bridge") == 0)
        return 0;
    return kErrUnsupported;
}

// 0 when the kernel lists a netfilter table named "nat". An unreadable list
// means the firewall is not there: unsupported, not an internal failure.
int CheckNatTable(TLIBCSzList **tables)
{
    if (TLIBCFileReadLines(kTableList, tables) < 0)
        return kErrUnsupported;
    for (int i = 0; i < (*tables)->count; ++i) {
        char *name = TLIBCSzListGet(*tables, i);
        if (name == nullptr)
            continue;
        TLIBCStrTrimSpace(name, 0);
        if (strcmp(name, "nat") == 0)
            return 0;
    }
    return kErrUnsupported;
}

// 0 when the NAT table holds a destination-NAT rule. The dump is read piece
// by piece to its end, so memory stays fixed whatever the table's size and
// the child never blocks on a pipe nobody reads.
int CheckDnatRule(char *line)
{
    FILE *dump = TLIBCPopen(kDumpCmd, "r", "-t", "nat", static_cast<char *>(nullptr));
    if (dump == nullptr) {
        VPN_LOG("Failed to execute cmd [/sbin/iptables-save -t nat]");
        return kErrInternal;
    }
    bool found = false;
    while (fgets(line, kBufSize, dump) != nullptr) {
        if (strstr(line, kDnatMark) != nullptr)
            found = true;
    }
    // A dump cut off at the library's bound on its run time tells nothing
    // about the table: the check failed, the device is not "unsupported".
    if (TLIBCPclose(dump) < 0 && TLIBCErrGet() == TLIBC_E_TIMEOUT) {
        VPN_LOG("Failed to execute cmd [/sbin/iptables-save -t nat]");
        return kErrInternal;
    }
    return found ? 0 : kErrUnsupported;
}

bool ReloadFirewallSecurity()
{
    const int ret = TLIBCExecl(kScript, kExecOptions, "restart", static_cast<char *>(nullptr));
    if (ret == 0)
        return true;
    VPN_LOG("Failed to reload DOS ret[%d]", ret);
    return false;
}

// Steps of the temporary file after the hash exists; settings may be moved
// by the library, so it is passed by address.
bool WriteTmpConf(const VPNPassthroughHandler &handler, const char *conf_path, const char *tmp_path,
                  TLIBCSzHash **settings)
{
    if (TLIBCFileTouch(conf_path) < 0)
        return false;
    if (remove(tmp_path) < 0 && errno != ENOENT)
        return false;
    if (TLIBCFileTouch(tmp_path) < 0)
        return false;
    if (TLIBCFileGetSection(conf_path, kSection, settings) < 0)
        return false;
    const bool values[] = {handler.pptp_enable, handler.ipsec_enable, handler.l2tp_enable};
    for (int i = 0; i < 3; ++i) {
        if (TLIBCSzHashSetValue(settings, kSwitchKeys[i], values[i] ? kOn : kOff) < 0)
            return false;
    }
    return TLIBCFileAddSection(tmp_path, kSection, *settings, 0) > 0;
}

void RemoveTmpConf(const char *tmp_path)
{
    if (remove(tmp_path) == -1)
        VPN_LOG_TLIBC("failed to remove file");
}

// A rename is durable only once its folder is synced: until then a power
// cut can bring the previous settings file back after the update answered.
// The rules and the file already follow the new settings, so a failure is
// only logged. EINVAL: the file system cannot sync a folder.
void SyncConfDir()
{
    const int fd = open(kConfDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || (fsync(fd) != 0 && errno != EINVAL))
        VPN_LOG("failed to sync %s: %s", kConfDir, strerror(errno));
    if (fd >= 0)
        close(fd);
}

} // namespace

VPNPassthroughHandler::VPNPassthroughHandler(TAVO::APIRequest *req, TAVO::APIResponse *resp)
    : request(req), response(resp), error_code(kErrUnset), result(Json::objectValue),
      pptp_enable(false), ipsec_enable(false), l2tp_enable(false)
{
    const Json::Value name = FetchParam(request, "adapter");
    if (name.isString() && !name.asString().empty())
        adapter = name.asString();
    pptp_enable = FetchSwitch(request, kPptpKey);
    ipsec_enable = FetchSwitch(request, kIpsecKey);
    l2tp_enable = FetchSwitch(request, kL2tpKey);
}

VPNPassthroughHandler::~VPNPassthroughHandler() = default;

int VPNPassthroughHandler::Fail(int code)
{
    error_code = code;
    response->SetError(code, Json::Value());
    return -1;
}

int VPNPassthroughHandler::SupportVPNPassthrough(bool report_error)
{
    char value[kBufSize];
    char line[kBufSize];
    memset(value, 0, sizeof(value));
    memset(line, 0, sizeof(line));

    TLIBCSzList *tables = TLIBCSzListAlloc(kContainerSize);
    int code;
    if (tables == nullptr) {
        VPN_LOG_TLIBC("TLIBCSzListAlloc fail!");
        code = kErrInternal;
    } else {
        code = CheckPlatformInfo(value);
        if (code == 0)
            code = CheckNatTable(&tables);
        if (code == 0)
            code = CheckDnatRule(line);
        TLIBCSzListFree(tables);
    }
    if (code == 0)
        return 0;
    if (report_error)
        return Fail(code);
    error_code = code;
    return -1;
}

void VPNPassthroughHandler::StatusGet()
{
    const int rc = SupportVPNPassthrough(false);
    if (rc < 0 && error_code == kErrInternal) {
        response->SetError(kErrInternal, Json::Value());
        return;
    }
    result["support_vpn_passthrough"] = (rc == 0);
    response->SetSuccess(result);
}

int VPNPassthroughHandler::InterfaceCheck()
{
    Json::Value interfaces(Json::arrayValue);
    char name[kIfNameSize];
    memset(name, 0, sizeof(name));

    if (adapter.empty()) {
        VPN_LOG_TLIBC("Required parameter error!");
        return Fail(kErrRequiredParam);
    }
    snprintf(name, sizeof(name), "%s", adapter.c_str());
    if (!tavo::network::EnumInterfacesStatus(interfaces)) {
        VPN_LOG("enum interface failed");
        return Fail(kErrInternal);
    }
    if (interfaces.isArray()) {
        for (Json::ArrayIndex i = 0; i < interfaces.size(); ++i) {
            const Json::Value &item = interfaces[i];
            if (item.isObject() && item["id"].isString() && item["id"].asString() == adapter)
                return 0;
        }
    }
    VPN_LOG_TLIBC("No such interface [%s]", name);
    return Fail(kErrNoSuchInterface);
}

void VPNPassthroughHandler::ConfGet()
{
    char path[512];
    memset(path, 0, sizeof(path));
    TLIBCSzHash *settings = nullptr;

    if (SupportVPNPassthrough(true) < 0)
        return;
    if (InterfaceCheck() < 0)
        return;

    settings = TLIBCSzHashAlloc(kContainerSize);
    if (settings == nullptr) {
        VPN_LOG_TLIBC("Failed to TLIBCSzHashAlloc()");
        TLIBCSzHashFree(settings);
        Fail(kErrInternal);
        return;
    }
    for (const char *key : kSwitchKeys)
        result[key] = false;

    snprintf(path, sizeof(path), "/etc/fw_security/%s.conf", adapter.c_str());
    if (TLIBCFileExist(path) == 1) {
        const int rc = TLIBCFileGetSection(path, kSection, &settings);
        if (rc < 0) {
            VPN_LOG_TLIBC("Failed to get section(%s) from file(%s)", kSection, path);
            TLIBCSzHashFree(settings);
            Fail(kErrInternal);
            return;
        }
        for (const char *key : kSwitchKeys) {
            const char *value = rc > 0 ? TLIBCSzHashGetValue(settings, key) : nullptr;
            if (value != nullptr)
                result[key] = strcmp(value, kOn) == 0;
        }
    }
    TLIBCSzHashFree(settings);
    response->SetSuccess(result);
}

int VPNPassthroughHandler::EnableCheck()
{
    for (const char *key : kSwitchKeys) {
        if (request->HasParam(key) && request->GetParam(key, Json::Value()).isBool())
            continue;
        VPN_LOG_TLIBC("Required parameter error!");
        return Fail(kErrRequiredParam);
    }
    return 0;
}

bool VPNPassthroughHandler::Dump2TmpConf(char const *conf_path, char const *tmp_path)
{
    TLIBCSzHash *settings = TLIBCSzHashAlloc(kContainerSize);
    const bool written = settings != nullptr && WriteTmpConf(*this, conf_path, tmp_path, &settings);
    TLIBCSzHashFree(settings);
    return written;
}

void VPNPassthroughHandler::ConfSet()
{
    char ifname[kIfNameSize];
    char conf_path[4096];
    char tmp_path[4096];
    memset(ifname, 0, sizeof(ifname));
    memset(conf_path, 0, sizeof(conf_path));
    memset(tmp_path, 0, sizeof(tmp_path));

    if (SupportVPNPassthrough(true) < 0)
        return;
    if (InterfaceCheck() < 0)
        return;
    if (EnableCheck() < 0)
        return;

    snprintf(ifname, sizeof(ifname), "%s", adapter.c_str());
    snprintf(conf_path, sizeof(conf_path), "/etc/fw_security/%s.conf", ifname);
    snprintf(tmp_path, sizeof(tmp_path), "/etc/fw_security/%s.conf.tmp", ifname);

    // The script applies the new settings while they stand only in the
    // temporary file; the settings file is replaced whole, and only then
    // (the update's protocol: docs/reliability.md).
    bool applied = false;
    if (!Dump2TmpConf(conf_path, tmp_path))
        VPN_LOG_TLIBC("failed to dump conf into tmp file");
    else if (!ReloadFirewallSecurity())
        VPN_LOG_TLIBC("failed to apply tmp conf");
    else
        applied = true;
    if (!applied) {
        error_code = kErrInternal;
        RemoveTmpConf(tmp_path);
        response->SetError(error_code, Json::Value());
        return;
    }

    if (rename(tmp_path, conf_path) < 0) {
        // The rules now follow the new settings but the file keeps the old
        // ones: put the rules back in line with the file.
        VPN_LOG_TLIBC("failed to mv tmp conf back");
        error_code = kErrInternal;
        RemoveTmpConf(tmp_path);
        if (!ReloadFirewallSecurity())
            error_code = kErrRestoreFailed;
        response->SetError(error_code, Json::Value());
        return;
    }
    SyncConfDir();
    response->SetSuccess(Json::Value());
}

// ---- exported: the API table and its entry functions ----

extern "C" {

VPN_EXPORT void APIStatusGet(TAVO::APIRequest *request, TAVO::APIResponse *response)
{
    VPNPassthroughHandler handler(request, response);
    handler.StatusGet();
}

VPN_EXPORT void APIConfGet(TAVO::APIRequest *request, TAVO::APIResponse *response)
{
    VPNPassthroughHandler handler(request, response);
    handler.ConfGet();
}

VPN_EXPORT void APIConfSet(TAVO::APIRequest *request, TAVO::APIResponse *response)
{
    VPNPassthroughHandler handler(request, response);
    handler.ConfSet();
}

VPN_EXPORT extern const APIEntry gTable[];
// clang-format off
const APIEntry gTable[] = {
    {"TAVO.Core.Security.VPNPassthrough", 1, "get", APIConfGet},
    {"TAVO.Core.Security.VPNPassthrough.Status", 1, "get", APIStatusGet},
    {"TAVO.Core.Security.VPNPassthrough", 1, "set", APIConfSet},
    {nullptr, 0, nullptr, nullptr},
};
// clang-format on

VPN_EXPORT const APIEntry *GetAPITable(void) { return gTable; }

} // extern "C"
