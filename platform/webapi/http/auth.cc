#include "auth.h"

#include "common/failure.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavo::http {
namespace {

using common::Fail;
using common::FailErrno;
using common::UniqueFd;

// RFC 6750's token68 and more: any visible ASCII, no space.
bool Usable(const std::string &token)
{
    for (const char c : token) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return !token.empty();
}

const char *FileType(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string Mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The file's type and who may use it, before a byte of it is read.
bool CheckFile(int fd, const std::string &path, std::string &warning, std::string &error)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FailErrno(error, "cannot read the token file " + path);
    if (!S_ISREG(st.st_mode))
        return Fail(error, "the token file " + path + " is " + FileType(st.st_mode) +
                               ", not a regular file");
    // Whoever can write the token can hand it to anyone.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Fail(error, "the token file " + path +
                               " can be written by others than its owner (mode " +
                               Mode(st.st_mode) + ")");
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        warning = "the token file " + path + " can be read by others than its owner (mode " +
                  Mode(st.st_mode) + ")";
    return true;
}

// The content less one trailing newline, and at most one byte past the
// longest token: enough to tell that it is too long.
bool ReadContent(int fd, const std::string &path, std::string &content, std::string &error)
{
    char buffer[kMaxTokenChars + 2];
    size_t size = 0;
    while (size < sizeof(buffer)) {
        const ssize_t n = read(fd, buffer + size, sizeof(buffer) - size);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            return FailErrno(error, "cannot read the token file " + path);
        size += n > 0 ? static_cast<size_t>(n) : 0;
    }
    content.assign(buffer, size);
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    return true;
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

bool ReadTokenFile(const std::string &path, std::string &token, std::string &warning,
                   std::string &error)
{
    warning.clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid())
        return FailErrno(error, "cannot read the token file " + path);
    std::string content;
    if (!CheckFile(fd.Get(), path, warning, error) || !ReadContent(fd.Get(), path, content, error))
        return false;
    if (content.empty())
        return Fail(error, "the token file " + path + " is empty");
    if (!Usable(content))
        return Fail(error, "the token file " + path +
                               " must hold one token of visible characters, without spaces");
    if (content.size() < kMinTokenChars)
        return Fail(error, "the token in " + path +
                               " is too short: " + std::to_string(content.size()) +
                               " characters, at least " + std::to_string(kMinTokenChars));
    if (content.size() > kMaxTokenChars)
        return Fail(error, "the token in " + path + " is too long: more than " +
                               std::to_string(kMaxTokenChars) + " characters");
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
