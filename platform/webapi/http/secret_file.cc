/*
 * Opens a file once and does both the checks and the reading through that one descriptor, so the
 * bytes returned come from the very file whose type and mode were checked, even if the path is
 * replaced in between. The caller's rules decide the size bound and whether a file readable by
 * group or others passes, warns or fails.
 */
#include "secret_file.h"

#include "common/failure.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tavo::http {
namespace {

using common::Fail;
using common::FailErrno;
using common::UniqueFd;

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
    // The mask drops the file type bits but keeps setuid, setgid and sticky: 0100640 prints as
    // 0640.
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The file's type and who may use it, before a byte of it is read.
bool CheckFile(int fd, const std::string &path, const FileRules &rules, std::string &warning,
               std::string &error)
{
    const std::string subject = std::string("the ") + rules.what + " " + path;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FailErrno(error, std::string("cannot read the ") + rules.what + " " + path);
    if (!S_ISREG(st.st_mode))
        return Fail(error, subject + " is " + FileType(st.st_mode) + ", not a regular file");
    // Whoever can write it can hand the service a secret of their own.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Fail(error, subject + " can be written by others than its owner (mode " +
                               Mode(st.st_mode) + ")");
    const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    const std::string read_by =
        subject + " can be read by others than its owner (mode " + Mode(st.st_mode) + ")";
    if (readable && rules.readers == FileRules::kOwnerOnly)
        return Fail(error, read_by);
    // kAnyone matches neither test, so a certificate of mode 0644 passes without a warning.
    if (readable && rules.readers == FileRules::kOwnerWarned)
        warning = read_by;
    return true;
}

bool ReadContent(int fd, const std::string &path, const FileRules &rules, std::string &content,
                 std::string &error)
{
    // Too long is no failure here: with max_bytes 100, a 5000-byte file gives 101 bytes and true,
    // so the caller must check the size.
    std::vector<char> buffer(rules.max_bytes + 1);
    size_t size = 0;
    while (size < buffer.size()) {
        const ssize_t n = read(fd, buffer.data() + size, buffer.size() - size);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            return FailErrno(error, std::string("cannot read the ") + rules.what + " " + path);
        // An interrupted read leaves n at -1, which adds nothing, and the loop tries again.
        size += n > 0 ? static_cast<size_t>(n) : 0;
    }
    content.assign(buffer.data(), size);
    return true;
}

} // namespace

bool ReadRuledFile(const std::string &path, const FileRules &rules, std::string &content,
                   std::string &warning, std::string &error)
{
    warning.clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid())
        return FailErrno(error, std::string("cannot read the ") + rules.what + " " + path);
    // content is assigned only after both steps succeed; on false it keeps its earlier value.
    return CheckFile(fd.Get(), path, rules, warning, error) &&
           ReadContent(fd.Get(), path, rules, content, error);
}

} // namespace tavo::http
