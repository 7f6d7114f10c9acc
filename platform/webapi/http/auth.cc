#include "auth.h"

#include "common/failure.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

namespace tavo::http {
namespace {

using common::Fail;
using common::FailErrno;
using common::UniqueFd;

constexpr size_t kMaxTokenBytes = 4096;

// RFC 6750's token68 and more: any visible ASCII, no space.
bool Usable(const std::string &token)
{
    for (const char c : token) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return !token.empty();
}

bool SameBytes(const std::string &given, const std::string &token)
{
    // Over the given bytes whatever they hold; the length alone decides early,
    // and a length is no secret worth the bytes.
    if (given.size() != token.size())
        return false;
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i)
        difference = difference | static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

} // namespace

bool ReadTokenFile(const std::string &path, std::string &token, std::string &error)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid())
        return FailErrno(error, "cannot read the token file " + path);
    struct stat st;
    if (fstat(fd.Get(), &st) == 0 && (st.st_mode & 0077) != 0)
        syslog(LOG_WARNING, "token file %s can be read by others than its owner", path.c_str());
    std::string content;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd.Get(), buffer, sizeof(buffer))) > 0 && content.size() <= kMaxTokenBytes)
        content.append(buffer, static_cast<size_t>(n));
    if (n < 0)
        return FailErrno(error, "cannot read the token file " + path);
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (content.empty())
        return Fail(error, "the token file " + path + " is empty");
    if (content.size() > kMaxTokenBytes || !Usable(content))
        return Fail(error, "the token file " + path +
                         " must hold one token of visible characters, without spaces");
    token = std::move(content);
    return true;
}

bool BearerMatches(const char *authorization, const std::string &token)
{
    static const char kScheme[] = "Bearer";
    const size_t scheme_length = sizeof(kScheme) - 1;
    if (authorization == nullptr || strncasecmp(authorization, kScheme, scheme_length) != 0 ||
        authorization[scheme_length] != ' ')
        return false;
    const char *given = authorization + scheme_length;
    while (*given == ' ')
        ++given;
    return SameBytes(given, token);
}

} // namespace tavo::http
