// Pieces shared by the fuzz targets: the check that stops a run, a scratch
// folder on a memory file system for the file readers, and owners of the
// core library's containers.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include <tavo/tlibc.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Reports what did not hold and traps: libFuzzer takes the trap for a crash
// and keeps the input that led to it as the reproducer.
[[noreturn]] void Fail(const char *what, const char *file, int line);

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::fuzz::Fail(#cond, __FILE__, __LINE__);                                               \
    } while (0)

// A private folder made on first use, emptied and removed at exit. It lives
// on /dev/shm when that is usable, otherwise under $TMPDIR or /tmp: every
// input is written and read back many times, and a disk would make the run
// crawl and wear the disk.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    // dir/name; the name must be a plain file name.
    std::string Path(const char *name) const;

private:
    std::string dir_;
};

// The file holds exactly these bytes afterwards (created or truncated).
// Failing to write scratch space is the machine's fault, not a finding, but
// the run cannot go on: it aborts with a message that says so.
void WriteFile(const std::string &path, const void *data, size_t size);
inline void WriteFile(const std::string &path, const std::string &text)
{
    WriteFile(path, text.data(), text.size());
}
// The whole content; aborts when the file cannot be read.
std::string ReadFile(const std::string &path);

// Owner of a string hash. The library's setters may move it, so they get the
// address of the held pointer.
class Hash {
public:
    explicit Hash(int slots = 4);
    ~Hash() { TLIBCSzHashFree(hash_); }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;

    TLIBCSzHash *get() const { return hash_; }
    TLIBCSzHash **address() { return &hash_; }

private:
    TLIBCSzHash *hash_;
};

// Owner of a string list, alike.
class List {
public:
    explicit List(int slots = 4);
    ~List() { TLIBCSzListFree(list_); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    TLIBCSzList *get() const { return list_; }
    TLIBCSzList **address() { return &list_; }

private:
    TLIBCSzList *list_;
};

} // namespace fuzz

#endif // TESTS_FUZZ_FUZZ_SUPPORT_H
