// Sectioned (INI) files: strict reading, and replacement of a whole file by
// a new one written beside it, so a reader meets either the old or the new
// content and a failure leaves the old file as it was.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using tavo::core::TrimView;
using tavo::core::UniqueFd;

constexpr std::string_view kIniBlanks = " \t\r";

struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys; // in order of first appearance
    std::unordered_map<std::string, size_t> position;

    void Set(std::string_view key, std::string_view value)
    {
        auto it = position.find(std::string(key));
        if (it != position.end()) {
            keys[it->second].second.assign(value);
            return;
        }
        keys.emplace_back(std::string(key), std::string(value));
        position.emplace(keys.back().first, keys.size() - 1);
    }
};

struct IniFile {
    std::vector<IniSection> sections; // in order of first appearance
    std::unordered_map<std::string, size_t> position;

    // The section's number, opening it when new: repeated blocks read as one.
    size_t Open(std::string_view name)
    {
        auto it = position.find(std::string(name));
        if (it != position.end())
            return it->second;
        sections.push_back(IniSection{std::string(name), {}, {}});
        position.emplace(sections.back().name, sections.size() - 1);
        return sections.size() - 1;
    }

    const IniSection *Find(const std::string &name) const
    {
        auto it = position.find(name);
        return it == position.end() ? nullptr : &sections[it->second];
    }
};

// One line of a sectioned file into ini; false for a line that breaks the
// syntax (nothing recorded: the caller records it with the line's number).
bool ParseIniLine(std::string_view raw, IniFile *ini, size_t *current)
{
    constexpr size_t kNoSection = static_cast<size_t>(-1);
    if (raw.find('\0') != std::string_view::npos) // not representable in the C strings we hand out
        return false;
    const std::string_view line = TrimView(raw, kIniBlanks);
    if (line.empty() || line.front() == '#' || line.front() == ';')
        return true;
    if (line.front() == '[') {
        if (line.size() < 2 || line.back() != ']')
            return false;
        const std::string_view name = TrimView(line.substr(1, line.size() - 2), kIniBlanks);
        if (name.empty() || name.find_first_of("[]") != std::string_view::npos)
            return false;
        *current = ini->Open(name);
        return true;
    }
    std::string_view key, value;
    if (!tavo::core::SplitKeyValue(line, &key, &value) || *current == kNoSection)
        return false;
    key = TrimView(key, kIniBlanks);
    if (key.empty())
        return false;
    ini->sections[*current].Set(key, TrimView(value, kIniBlanks));
    return true;
}

// 0, or -1 with the error recorded; any line that is not blank, a comment, a
// section header or a key line inside a section is a format error, recorded
// with its line number.
int ParseIni(FILE *stream, IniFile *ini)
{
    size_t current = static_cast<size_t>(-1);
    int number = 0;
    return tavo::core::ForEachLine(stream, [&](std::string_view raw) {
        if (number < INT_MAX)
            ++number;
        if (ParseIniLine(raw, ini, &current))
            return true;
        TLIBC_FAIL(TLIBC_E_FORMAT);
        tavo::core::RecordInputLine(number);
        return false;
    });
}

int ReadIni(const char *path, IniFile *ini, struct stat *st, bool regular_only)
{
    tavo::core::UniqueFile file = tavo::core::OpenForReading(path, regular_only, st);
    if (!file)
        return -1;
    return ParseIni(file.get(), ini);
}

bool HasOuterBlank(std::string_view s)
{
    return !s.empty() && (kIniBlanks.find(s.front()) != std::string_view::npos ||
                          kIniBlanks.find(s.back()) != std::string_view::npos);
}

// Whether the written line reads back as exactly this name / key / value.
bool WritableName(std::string_view name)
{
    return !name.empty() && !HasOuterBlank(name) &&
           name.find_first_of("[]\r\n") == std::string_view::npos;
}

bool WritableKey(std::string_view key)
{
    // A leading '#' or ';' would turn the line into a comment.
    return !key.empty() && !HasOuterBlank(key) && key.front() != '#' && key.front() != ';' &&
           key.find_first_of("=[\r\n") == std::string_view::npos;
}

bool WritableValue(std::string_view value)
{
    return !HasOuterBlank(value) && value.find_first_of("\r\n") == std::string_view::npos;
}

void AppendSection(std::string *out, const IniSection &section)
{
    out->append("[").append(section.name).append("]\n");
    for (const auto &kv : section.keys)
        out->append(kv.first).append("=").append(kv.second).append("\n");
}

// The new file of a write is named after its target, this marker and six
// characters of mkostemp. Its writer holds an flock on it until it has been
// renamed into place (or removed), so one that can be locked was left by a
// writer that died: the next write of the same target removes it. (Part of
// the update's protocol: docs/reliability.md.)
constexpr char kNewFileMarker[] = ".tlibc-new-";
constexpr size_t kUniqueChars = 6;

// The directory of target (an absolute path) and target's name in it.
std::pair<std::string, std::string> SplitPath(const std::string &target)
{
    const size_t slash = target.rfind('/');
    return {slash == 0 ? "/" : target.substr(0, slash), target.substr(slash + 1)};
}

// Removes the new file name in the directory dir when no writer holds it.
void RemoveIfAbandoned(int dir, const char *name)
{
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat locked;
    if (!fd.Valid() || ::fstat(fd.Get(), &locked) != 0 || !S_ISREG(locked.st_mode) ||
        ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return; // not a new file of ours, or its writer is at work
    // Only the file that was locked, not one made under the name since.
    struct stat now;
    if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == locked.st_dev &&
        now.st_ino == locked.st_ino)
        ::unlinkat(dir, name, 0);
}

// A directory that cannot be opened leaves the write itself to report what
// is wrong with it. One that opens but cannot be read to its end fails the
// write (TLIBC_E_READ): taken for an empty one, it would keep abandoned new
// files for ever, and its new file would likely fail the same way anyway.
bool RemoveAbandonedNewFiles(const std::string &target)
{
    const auto [dir_path, name] = SplitPath(target);
    const std::string prefix = name + kNewFileMarker;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(dir_path.c_str()), ::closedir);
    if (!dir)
        return true;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr)
            break;
        const std::string_view found(entry->d_name);
        if (found.size() == prefix.size() + kUniqueChars &&
            found.compare(0, prefix.size(), prefix) == 0)
            RemoveIfAbandoned(::dirfd(dir.get()), entry->d_name);
    }
    if (errno == 0)
        return true;
    TLIBC_FAIL_ERRNO(TLIBC_E_READ);
    return false;
}

// The new file until it has been renamed into place: removed on any failure.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;
    ~ReplacementFile()
    {
        fd_.Reset();
        if (!path_.empty() && !committed_)
            ::unlink(path_.c_str());
        lock_.Reset();
    }

    // Creates target's name plus a unique suffix in target's directory, so
    // the rename stays within one file system, and locks it (see
    // kNewFileMarker) through a descriptor of its own, which stays open
    // until the rename even when the one written through is closed first.
    bool Create(const std::string &target)
    {
        if (TLIBC_FIU_FAIL("tlibc/file/open")) {
            TLIBC_FAIL_ERR(TLIBC_E_OPEN, EACCES);
            return false;
        }
        // Another writer may have taken the file for abandoned between its
        // creation and the lock, and removed it: then make another.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string name = target + kNewFileMarker + std::string(kUniqueChars, 'X');
            fd_.Reset(::mkostemp(name.data(), O_CLOEXEC));
            if (!fd_.Valid()) {
                TLIBC_FAIL_ERRNO(TLIBC_E_OPEN);
                return false;
            }
            path_ = std::move(name);
            lock_.Reset(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
            if (!lock_.Valid()) {
                TLIBC_FAIL_ERRNO(TLIBC_E_OPEN);
                return false;
            }
            // Unlocked, the file would look abandoned to every other writer
            // of the target, which would remove it while it is written: the
            // write does not go ahead without its lock.
            int locked;
            while ((locked = ::flock(lock_.Get(), LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (locked != 0) {
                TLIBC_FAIL_ERRNO(TLIBC_E_OPEN);
                return false;
            }
            struct stat st;
            if (::fstat(fd_.Get(), &st) != 0) {
                TLIBC_FAIL_ERRNO(TLIBC_E_OPEN);
                return false;
            }
            if (st.st_nlink > 0)
                return true;
            path_.clear(); // gone already: nothing to remove
        }
        TLIBC_FAIL_ERR(TLIBC_E_OPEN, EAGAIN);
        return false;
    }

    bool TakeOwnerAndMode(const struct stat &old)
    {
        // Only root can hand a file to another owner; for anyone else the
        // new file is theirs, as a file they had written in place would be.
        if (::geteuid() == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd_.Get(), old.st_uid, old.st_gid) != 0) {
            TLIBC_FAIL_ERRNO(TLIBC_E_WRITE);
            return false;
        }
        // After fchown, which may clear set-id bits.
        if (::fchmod(fd_.Get(), old.st_mode & 07777) != 0) {
            TLIBC_FAIL_ERRNO(TLIBC_E_WRITE);
            return false;
        }
        return true;
    }

    bool WriteAll(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n;
            if (TLIBC_FIU_FAIL("tlibc/file/write")) {
                errno = ENOSPC;
                n = -1;
            } else {
                n = ::write(fd_.Get(), data.data(), data.size());
            }
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                TLIBC_FAIL_ERRNO(TLIBC_E_WRITE);
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    bool SyncAndClose()
    {
        int rc;
        if (TLIBC_FIU_FAIL("tlibc/file/sync")) {
            errno = EIO;
            rc = -1;
        } else {
            rc = ::fsync(fd_.Get());
        }
        if (rc != 0) {
            TLIBC_FAIL_ERRNO(TLIBC_E_SYNC);
            return false;
        }
        // Some file systems report a failed write only here.
        if (fd_.Close() != 0) {
            TLIBC_FAIL_ERRNO(TLIBC_E_WRITE);
            return false;
        }
        return true;
    }

    bool RenameOver(const std::string &target)
    {
        int rc;
        if (TLIBC_FIU_FAIL("tlibc/file/rename")) {
            errno = EIO;
            rc = -1;
        } else {
            rc = ::rename(path_.c_str(), target.c_str());
        }
        if (rc != 0) {
            TLIBC_FAIL_ERRNO(TLIBC_E_RENAME);
            return false;
        }
        committed_ = true;
        return true;
    }

private:
    UniqueFd fd_;
    UniqueFd lock_;
    std::string path_;
    bool committed_ = false;
};

// Makes the rename itself durable. 0, or -1 with the error recorded.
int SyncDirectoryOf(const std::string &target)
{
    const size_t slash = target.rfind('/');
    const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        TLIBC_FAIL_ERRNO(TLIBC_E_SYNC);
        return -1;
    }
    // EINVAL: the file system cannot sync a directory; there is nothing more to do.
    if (::fsync(fd.Get()) != 0 && errno != EINVAL) {
        TLIBC_FAIL_ERRNO(TLIBC_E_SYNC);
        return -1;
    }
    return 0;
}

// Whether root would follow a link that another user placed in a folder
// others than its owner may write (the settings folder of a service's
// group): that user could point root's write at any file. The kernel's
// protected_symlinks draws the same line, in sticky folders only.
bool PlantedLink(const char *path)
{
    struct stat link;
    if (::geteuid() != 0 || ::lstat(path, &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid == 0)
        return false;
    const std::string name(path);
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : name.substr(0, slash);
    struct stat folder;
    return ::stat(dir.c_str(), &folder) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The file's real location: replacing a symbolic link by a regular file
// would cut it off from what it pointed to.
bool ResolvePath(const char *path, std::string *real)
{
    if (PlantedLink(path)) {
        TLIBC_FAIL_ERR(TLIBC_E_OPEN, EACCES);
        return false;
    }
    tavo::core::MallocString resolved(::realpath(path, nullptr));
    if (!resolved) {
        TLIBC_FAIL_ERRNO(errno == ENOENT   ? TLIBC_E_NOENT
                         : errno == ENOMEM ? TLIBC_E_NOMEM
                                           : TLIBC_E_OPEN);
        return false;
    }
    real->assign(resolved.get());
    return true;
}

} // namespace

extern "C" {

TLIBC_API int TLIBCFileGetSection(const char *path, const char *section, TLIBCSzHash **hash)
{
    if (path == nullptr || section == nullptr || hash == nullptr || *hash == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    return tavo::core::NoThrow(-1, [&]() -> int {
        IniFile ini;
        // The whole file is parsed before anything goes into the hash.
        if (ReadIni(path, &ini, nullptr, false) < 0)
            return -1;
        const IniSection *found = ini.Find(section);
        if (found == nullptr)
            return 0;
        for (const auto &kv : found->keys) {
            if (TLIBCSzHashSetValue(hash, kv.first.c_str(), kv.second.c_str()) < 0)
                return -1;
        }
        return 1;
    });
}

TLIBC_API int TLIBCFileAddSection(const char *path, const char *section, TLIBCSzHash *hash,
                                  int flags)
{
    if (path == nullptr || *path == '\0' || section == nullptr || hash == nullptr ||
        flags != TLIBC_SECTION_REPLACE) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    if (!WritableName(section)) {
        TLIBC_FAIL(TLIBC_E_FORMAT);
        return -1;
    }
    const int count = TLIBCSzHashCount(hash);
    for (int i = 0; i < count; ++i) {
        const char *key = nullptr;
        const char *value = nullptr;
        TLIBCSzHashGetAt(hash, i, &key, &value);
        if (!WritableKey(key) || !WritableValue(value)) {
            TLIBC_FAIL(TLIBC_E_FORMAT);
            return -1;
        }
    }
    return tavo::core::NoThrow(-1, [&]() -> int {
        std::string target;
        if (!ResolvePath(path, &target))
            return -1;
        IniFile ini;
        struct stat old;
        if (ReadIni(target.c_str(), &ini, &old, true) < 0)
            return -1;

        IniSection replacement{section, {}, {}};
        for (int i = 0; i < count; ++i) {
            const char *key = nullptr;
            const char *value = nullptr;
            TLIBCSzHashGetAt(hash, i, &key, &value);
            replacement.keys.emplace_back(key, value);
        }
        std::string content;
        bool placed = false;
        for (const IniSection &s : ini.sections) {
            if (s.name == replacement.name) {
                AppendSection(&content, replacement);
                placed = true;
            } else {
                AppendSection(&content, s);
            }
        }
        if (!placed)
            AppendSection(&content, replacement);

        ReplacementFile file;
        if (!RemoveAbandonedNewFiles(target) || !file.Create(target) ||
            !file.TakeOwnerAndMode(old) || !file.WriteAll(content) || !file.SyncAndClose() ||
            !file.RenameOver(target))
            return -1;
        return SyncDirectoryOf(target) < 0 ? -1 : 1;
    });
}

} // extern "C"
