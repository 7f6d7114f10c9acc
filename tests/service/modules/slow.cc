// A test module whose entries take as long as the test wants: each creates
// the file "started" names (when given), then waits until the file "release"
// names exists. And one that reports the descriptors a child would inherit.
#include <tavo/webapi.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using TAVO::APIRequest;
using TAVO::APIResponse;

// Bounded, so that a test that never releases cannot hang the service.
constexpr int kMaxWaitMs = 60000;
constexpr int kPollMs = 5;

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void Hold(APIRequest *req, APIResponse *resp)
{
    const std::string started = req->GetParam("started", "").asString();
    const std::string release = req->GetParam("release", "").asString();
    if (!started.empty())
        close(open(started.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (int waited = 0; !release.empty() && !Exists(release); waited += kPollMs) {
        if (waited >= kMaxWaitMs) {
            resp->SetError(99, "never released");
            return;
        }
        poll(nullptr, 0, kPollMs);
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

const APIEntry kTable[] = {
    {"Test.Slow", 1, "set", Hold},
    {"Test.Slow", 1, "get", Hold},
    {"Test.Slow.Other", 1, "set", Hold},
    {"Test/../Odd name", 1, "get", Hold},
    {"Test.Fds", 1, "get", Inheritable},
    {nullptr, 0, nullptr, nullptr},
};

} // namespace

extern "C" TAVO_WEBAPI_EXPORT const APIEntry *GetAPITable(void) { return kTable; }
