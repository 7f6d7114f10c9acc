// A test module whose entries take as long as the test wants: each creates
// the file "started" names (when given), then waits until the file "release"
// names exists. And ones that report what a child would inherit: descriptors
// and signal state. Loading the module can be held too (LoadGate).
#include <tavo/tlibc.h>
#include <tavo/webapi.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using TAVO::APIRequest;
using TAVO::APIResponse;

// Bounded, so that a test that never releases cannot hang the service.
constexpr int kMaxWaitMs = 60000;
constexpr int kPollMs = 5;

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Creates started (when given), then waits for release; false when it never came.
bool Await(const std::string &started, const std::string &release)
{
    if (!started.empty())
        close(open(started.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (int waited = 0; !release.empty() && !Exists(release); waited += kPollMs) {
        if (waited >= kMaxWaitMs)
            return false;
        poll(nullptr, 0, kPollMs);
    }
    return true;
}

// With SLOW_MODULE_LOAD_GATE=DIR in the environment, loading the module
// creates DIR/loading and waits for DIR/load: a start-up that takes as long
// as the test wants.
__attribute__((constructor)) void LoadGate()
{
    const char *dir = std::getenv("SLOW_MODULE_LOAD_GATE");
    if (dir != nullptr)
        Await(std::string(dir) + "/loading", std::string(dir) + "/load");
}

void Hold(APIRequest *req, APIResponse *resp)
{
    if (!Await(req->GetParam("started", "").asString(), req->GetParam("release", "").asString())) {
        resp->SetError(99, "never released");
        return;
    }
    Json::Value data;
    data["api"] = req->api();
    data["method"] = req->method();
    resp->SetSuccess(data);
}

// Descriptors above 2 without close-on-exec: what a child started with a
// plain exec would inherit.
void Inheritable(APIRequest *, APIResponse *resp)
{
    Json::Value fds(Json::arrayValue);
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        resp->SetError(98, Json::Value());
        return;
    }
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == own)
            continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            fds.append(fd);
    }
    closedir(dir);
    resp->SetSuccess(fds);
}

// The SigBlk and SigIgn lines of a status file's text, as a JSON object.
Json::Value SignalState(const std::string &status)
{
    Json::Value state(Json::objectValue);
    for (const char *field : {"SigBlk", "SigIgn"}) {
        const std::string key = std::string("\n") + field + ":\t";
        const size_t at = status.find(key);
        const size_t start = at + key.size();
        const size_t end = status.find('\n', start);
        state[field] = at == std::string::npos ? "?" : status.substr(start, end - start);
    }
    return state;
}

std::string ReadAll(FILE *file)
{
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;)
        text.append(buffer, n);
    return text;
}

// What the core library's children start with, by both of its ways: the
// stream (as the NAT dump runs) and the plain run (as the firewall script
// runs), each reading its own /proc status.
void ChildSignals(APIRequest *req, APIResponse *resp)
{
    std::string streamed;
    const auto end = static_cast<char *>(nullptr);
    if (FILE *stream = TLIBCPopen("/bin/cat", "r", "/proc/self/status", end)) {
        streamed = ReadAll(stream);
        TLIBCPclose(stream);
    }
    const std::string copy = req->GetParam("copy", "").asString();
    const int rc =
        TLIBCExecl("/bin/cp", TLIBC_EXEC_DEFAULT, "/proc/self/status", copy.c_str(), end);
    std::string copied;
    if (FILE *file = rc == 0 ? std::fopen(copy.c_str(), "re") : nullptr) {
        copied = ReadAll(file);
        std::fclose(file);
    }
    Json::Value data;
    data["popen"] = SignalState(streamed);
    data["execl"] = SignalState(copied);
    resp->SetSuccess(data);
}

// clang-format off
const APIEntry kTable[] = {
    {"Test.Slow", 1, "set", Hold},
    {"Test.Slow", 1, "get", Hold},
    {"Test.Slow.Other", 1, "set", Hold},
    {"Test/../Odd name", 1, "get", Hold},
    {"Test.Fds", 1, "get", Inheritable},
    {"Test.ChildSignals", 1, "get", ChildSignals},
    {nullptr, 0, nullptr, nullptr},
};
// clang-format on

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void) { return kTable; }
