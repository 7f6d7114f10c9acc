// Loading modules and running requests on their entry functions.
//
// The routing table is filled while modules load and only read afterwards,
// so Call may run on many threads at once once loading is done.
#include "internal.h"

#include "common/dl_error.h"

#include <tavo/tlibc.h>

#include <dlfcn.h>
#include <syslog.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace TAVO {
namespace {

namespace fs = std::filesystem;

const char kTableSymbol[] = "GetAPITable";
// Where a request comes from when the caller does not say: the process's own.
const char kLocal[] = "command line";
// A table is walked no further than this; a module whose table lacks the
// all-zero row would otherwise lead the host through whatever memory follows.
constexpr size_t kMaxRows = 1024;

struct DlCloser {
    void operator()(void *handle) const { dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, DlCloser>;

struct Target {
    APIEntryFunc entry;
    std::string module;
};
using MethodMap = std::map<std::string, Target>;
using VersionMap = std::map<int, MethodMap>;
using ApiMap = std::map<std::string, VersionMap>;

bool IsEndRow(const APIEntry &row)
{
    return row.api == nullptr && row.version == 0 && row.method == nullptr && row.entry == nullptr;
}

bool Empty(const char *text) { return text == nullptr || *text == '\0'; }

std::string Where(const std::string &api, int version, const std::string &method)
{
    return api + " v" + std::to_string(version) + (method.empty() ? "" : " " + method);
}

std::string Where(const Request &request)
{
    return Where(request.api, request.version, request.method);
}

// What the entry's answer means to the host.
Answer Judge(const std::string &where, const APIResponse &response)
{
    if (response.answers() == 0)
        return HostFailure(kHostNoAnswer, where);
    if (response.answers() > 1)
        return HostFailure(kHostTwoAnswers,
                           where + ": " + std::to_string(response.answers()) + " answers");
    if (response.error_code() < 0) {
        const int code = response.error_code() == kZeroErrorCode ? 0 : response.error_code();
        return HostFailure(kHostBadErrorCode, where + ": " + std::to_string(code));
    }
    Answer answer;
    answer.error_code = response.error_code();
    answer.data = response.data();
    return answer;
}

Answer Invoke(APIEntryFunc entry, const Request &request)
{
    APIRequest api_request(request.api, request.version, request.method, request.params);
    APIResponse response;
    // Each request's error information starts empty, so what the module
    // logs about this request shows nothing of an earlier one.
    TLIBCErrClear();
    try {
        entry(&api_request, &response);
    } catch (const std::exception &e) {
        return HostFailure(kHostException, Where(request) + ": " + e.what());
    } catch (...) {
        return HostFailure(kHostException, Where(request) + ": not a std::exception");
    }
    return Judge(Where(request), response);
}

// The host's own failure to run a request; when even its text cannot be
// made, the code alone.
Answer LastResort(const char *what) noexcept
{
    try {
        return HostFailure(kHostException, std::string("host: ") + what);
    } catch (...) {
        Answer answer;
        answer.error_code = kHostException;
        return answer;
    }
}

} // namespace

// Hidden: the class around it is exported, and this is no part of it.
struct __attribute__((visibility("hidden"))) ModuleHost::Impl {
    std::vector<ModuleHandle> modules; // in load order
    std::vector<Route> routes;
    std::vector<std::string> load_errors;
    ApiMap apis;
    std::string lock_dir; // empty: no locking
    ReadOnlyPolicy policy;
    bool reads_before = false;

    ~Impl()
    {
        // Nothing may point into a module once it is gone; the last loaded
        // goes first, as the dynamic loader does at exit.
        apis.clear();
        while (!modules.empty())
            modules.pop_back();
    }

    void LoadError(const std::string &subject, const std::string &reason)
    {
        std::string line = subject + ": " + reason;
        syslog(LOG_ERR, "%s", line.c_str());
        load_errors.push_back(std::move(line));
    }

    const APIEntry *GetTable(const std::string &path, void *handle);
    bool ReadRows(const std::string &path, const APIEntry *table, std::vector<APIEntry> &rows);
    bool RegisterRow(const std::string &path, size_t index, const APIEntry &row);
    const Target *Find(const Request &request, int &missing) const;
    Answer Missing(const Request &request, int missing) const;
    Json::Value Before(const Request &request) const;
    Answer Forbidden(const Request &request, const Caller &caller, Json::Value *before) const;
    Answer Run(const Request &request, const Caller &caller, Json::Value *before) const;
    Answer Audited(const Request &request, const Caller &caller) const;
};

const APIEntry *ModuleHost::Impl::GetTable(const std::string &path, void *handle)
{
    const std::string subject = "module " + path;
    void *symbol = dlsym(handle, kTableSymbol);
    if (symbol == nullptr) {
        LoadError(subject, std::string("lacks the symbol ") + kTableSymbol);
        return nullptr;
    }
    const APIEntry *table = nullptr;
    try {
        table = reinterpret_cast<GetAPITableFunc>(symbol)();
    } catch (...) {
        LoadError(subject, std::string(kTableSymbol) + " threw an exception");
        return nullptr;
    }
    if (table == nullptr)
        LoadError(subject, std::string(kTableSymbol) + " returned no table");
    return table;
}

bool ModuleHost::Impl::ReadRows(const std::string &path, const APIEntry *table,
                                std::vector<APIEntry> &rows)
{
    for (size_t i = 0; i < kMaxRows; ++i) {
        if (IsEndRow(table[i]))
            return true;
        rows.push_back(table[i]);
    }
    LoadError("module " + path,
              "no all-zero row ends the table within " + std::to_string(kMaxRows) + " rows");
    return false;
}

bool ModuleHost::Impl::RegisterRow(const std::string &path, size_t index, const APIEntry &row)
{
    const std::string subject = "module " + path + ": table[" + std::to_string(index) + "]";
    if (Empty(row.api)) {
        LoadError(subject, "empty API name");
        return false;
    }
    if (Empty(row.method)) {
        LoadError(subject, "empty method name");
        return false;
    }
    if (row.entry == nullptr) {
        LoadError(subject, "no entry function");
        return false;
    }
    MethodMap &methods = apis[row.api][row.version];
    const auto [it, inserted] = methods.emplace(row.method, Target{row.entry, path});
    if (!inserted) {
        LoadError(subject, "duplicate of " + Where(row.api, row.version, row.method) + " from " +
                               it->second.module);
        return false;
    }
    routes.push_back({row.api, row.version, row.method, path});
    return true;
}

// The request's route; when there is none, which part is missing (one of
// kHostNoApi, kHostNoVersion, kHostNoMethod).
const Target *ModuleHost::Impl::Find(const Request &request, int &missing) const
{
    const auto api = apis.find(request.api);
    const auto version =
        api != apis.end() ? api->second.find(request.version) : VersionMap::const_iterator();
    if (api == apis.end() || version == api->second.end()) {
        missing = api == apis.end() ? kHostNoApi : kHostNoVersion;
        return nullptr;
    }
    const auto method = version->second.find(request.method);
    missing = kHostNoMethod;
    return method != version->second.end() ? &method->second : nullptr;
}

Answer ModuleHost::Impl::Missing(const Request &request, int missing) const
{
    if (missing == kHostNoApi)
        return HostFailure(kHostNoApi, request.api);
    if (missing == kHostNoVersion)
        return HostFailure(kHostNoVersion, Where(request.api, request.version, ""));
    return HostFailure(kHostNoMethod, Where(request));
}

// The data of the same API's get with the request's params: the settings
// as they are before an update; null when there is no get or it failed.
Json::Value ModuleHost::Impl::Before(const Request &request) const
{
    Request get = request;
    get.method = "get";
    int missing = 0;
    const Target *target = Find(get, missing);
    if (target == nullptr)
        return Json::Value();
    const Answer answer = Invoke(target->entry, get);
    return answer.error_code == 0 && answer.data.isObject() ? answer.data : Json::Value();
}

// A read-only caller's refused update, with the settings as they are when
// its role may read them (under the shared lock).
Answer ModuleHost::Impl::Forbidden(const Request &request, const Caller &caller,
                                   Json::Value *before) const
{
    const Answer refused =
        HostFailure(kHostForbidden, caller.who + " may not call " + Where(request));
    ApiLock lock;
    Answer failure;
    if (before != nullptr && reads_before && policy.Allows(request.api, "get") &&
        (lock_dir.empty() || lock.Acquire(lock_dir, request.api, false, failure)))
        *before = Before(request);
    return refused;
}

Answer ModuleHost::Impl::Run(const Request &request, const Caller &caller,
                             Json::Value *before) const
{
    int missing = 0;
    const Target *target = Find(request, missing);
    if (target == nullptr)
        return Missing(request, missing);
    if (caller.read_only && !policy.Allows(request.api, request.method))
        return Forbidden(request, caller, before);
    // Taken only for a registered name, and held until the entry returned.
    ApiLock lock;
    Answer failure;
    if (!lock_dir.empty() && !lock.Acquire(lock_dir, request.api, before != nullptr, failure))
        return failure;
    if (before != nullptr && reads_before)
        *before = Before(request);
    return Invoke(target->entry, request);
}

// Every method but get changes something: it is locked exclusively, and
// audited whatever its end.
Answer ModuleHost::Impl::Audited(const Request &request, const Caller &caller) const
{
    if (request.method == "get")
        return Run(request, caller, nullptr);
    Json::Value before;
    const Answer answer = Run(request, caller, &before);
    Audit(request, caller, before, answer);
    return answer;
}

ModuleHost::ModuleHost() : impl_(std::make_unique<Impl>()) {}

ModuleHost::~ModuleHost() = default;

int ModuleHost::LoadDirectory(const std::string &dir)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (name.size() > 3 && name[0] != '.' && name.compare(name.size() - 3, 3, ".so") == 0 &&
            it->is_regular_file(type_ec))
            names.push_back(name);
    }
    if (ec) {
        impl_->LoadError("module directory " + dir, "cannot be read: " + ec.message());
        return -1;
    }
    std::sort(names.begin(), names.end());
    int loaded = 0;
    for (const std::string &name : names)
        loaded += LoadModule((fs::path(dir) / name).string()) ? 1 : 0;
    return loaded;
}

bool ModuleHost::LoadModule(const std::string &path)
{
    // Without a slash dlopen would search the library path, not open the file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    ModuleHandle handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        impl_->LoadError("module " + path, "cannot be opened: " + tavo::common::DlError(file));
        return false;
    }
    const APIEntry *table = impl_->GetTable(path, handle.get());
    std::vector<APIEntry> rows;
    if (table == nullptr || !impl_->ReadRows(path, table, rows))
        return false;
    size_t registered = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        registered += impl_->RegisterRow(path, i, rows[i]) ? 1 : 0;
    if (registered == 0) {
        impl_->LoadError("module " + path, "no valid row");
        return false;
    }
    impl_->modules.push_back(std::move(handle));
    return true;
}

void ModuleHost::SetLockDir(const std::string &dir) { impl_->lock_dir = dir; }

void ModuleHost::SetAuditReadsBefore(bool on) { impl_->reads_before = on; }

const std::vector<Route> &ModuleHost::routes() const { return impl_->routes; }

const std::vector<std::string> &ModuleHost::load_errors() const { return impl_->load_errors; }

bool ModuleHost::LoadReadOnlyPolicy(const std::string &path, std::string &error)
{
    return impl_->policy.Load(path, error);
}

bool ModuleHost::ReadOnly(const std::string &api, const std::string &method) const
{
    return impl_->policy.Allows(api, method);
}

Answer ModuleHost::Call(const Request &request) { return Call(request, Caller::Local(kLocal)); }

Answer ModuleHost::Call(const Request &request, const Caller &caller)
{
    try {
        if (!request.params.isObject())
            return HostFailure(kHostBadRequest, "\"params\" not an object");
        return impl_->Audited(request, caller);
    } catch (const std::exception &e) {
        // Only the host's own bookkeeping can get here (an allocation).
        return LastResort(e.what());
    }
}

Answer ModuleHost::Dispatch(const std::string &envelope)
{
    return Dispatch(envelope, Caller::Local(kLocal));
}

Answer ModuleHost::Dispatch(const std::string &envelope, const Caller &caller)
{
    try {
        Request request;
        Answer answer;
        if (!ParseRequest(envelope, request, answer))
            return answer;
        return Call(request, caller);
    } catch (const std::exception &e) {
        return LastResort(e.what());
    }
}

bool ModuleHost::DispatchBatch(const std::string &text, const Caller &caller,
                               std::vector<Answer> &answers, Answer &failure, const Spread &spread)
{
    try {
        std::vector<BatchElement> elements;
        if (!ParseBatch(text, elements, failure))
            return false;
        answers.assign(elements.size(), Answer{});
        // Never throws: a failure of the host's own is that request's answer.
        const auto run = [&](size_t i) {
            const BatchElement &element = elements[i];
            try {
                answers[i] = element.failure.host_failure() ? element.failure
                                                            : Call(element.request, caller);
            } catch (const std::exception &e) {
                answers[i] = LastResort(e.what());
            }
        };
        const auto changes = [&](size_t i) {
            return !elements[i].failure.host_failure() && elements[i].request.method != "get";
        };
        for (size_t i = 0; i < elements.size();) {
            size_t end = i + 1; // [i, end): one update, or the reads up to the next
            while (!changes(i) && end < elements.size() && !changes(end))
                ++end;
            if (end - i > 1 && spread)
                spread(end - i, [&run, i](size_t k) { run(i + k); });
            else
                for (size_t k = i; k < end; ++k)
                    run(k);
            i = end;
        }
        return true;
    } catch (const std::exception &e) {
        failure = LastResort(e.what());
        return false;
    }
}

} // namespace TAVO
