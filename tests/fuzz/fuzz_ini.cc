// Sectioned files made of hostile bytes. Reading must stay inside what it was
// given; a file is readable or not as a whole, whichever section is asked
// for; what a section read as is written back exactly in the documented form
// and reads back the same; and replacing one section keeps the others.
#include "fuzz_support.h"

#include <tavo/tlibc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Inner blanks are part of a name, so one of them carries one.
const char *const kSections[] = {"main", "vpn passthrough"};
constexpr size_t kSectionCount = sizeof(kSections) / sizeof(kSections[0]);

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Contents(TLIBCSzHash *hash)
{
    Pairs pairs;
    const int count = TLIBCSzHashCount(hash);
    FUZZ_CHECK(count >= 0);
    for (int i = 0; i < count; ++i) {
        const char *key = nullptr;
        const char *value = nullptr;
        FUZZ_CHECK(TLIBCSzHashGetAt(hash, i, &key, &value) == 1);
        FUZZ_CHECK(key != nullptr && value != nullptr);
        pairs.emplace_back(key, value);
    }
    const char *key = nullptr;
    const char *value = nullptr;
    FUZZ_CHECK(TLIBCSzHashGetAt(hash, count, &key, &value) == 0);
    return pairs;
}

bool IniBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool OuterBlank(const std::string &s)
{
    return !s.empty() && (IniBlank(s.front()) || IniBlank(s.back()));
}

// What the header says the written syntax cannot carry, on its own terms:
// an empty key, '=', '[' or a line break in a key, a key that would start a
// comment, a line break in a value, blanks around either. "\r" counts as a
// line break: a line that ends in one reads back without it.
bool Carriable(const Pairs &pairs)
{
    for (const auto &kv : pairs) {
        const std::string &key = kv.first;
        const std::string &value = kv.second;
        if (key.empty() || key.find_first_of("=[\r\n") != std::string::npos || key[0] == '#' ||
            key[0] == ';' || OuterBlank(key))
            return false;
        if (value.find_first_of("\r\n") != std::string::npos || OuterBlank(value))
            return false;
    }
    return true;
}

std::string Written(const char *section, const Pairs &pairs)
{
    std::string text = std::string("[") + section + "]\n";
    for (const auto &kv : pairs)
        text += kv.first + "=" + kv.second + "\n";
    return text;
}

struct Read {
    int rc;
    Pairs pairs;
};

Read ReadSection(const std::string &path, const char *section, fuzz::Hash &hash)
{
    TLIBCErrClear();
    const int rc = TLIBCFileGetSection(path.c_str(), section, hash.address());
    FUZZ_CHECK(rc == -1 || rc == 0 || rc == 1);
    // The file is a regular file on a memory file system: nothing but its
    // syntax can make it unreadable.
    if (rc < 0)
        FUZZ_CHECK(TLIBCErrGet() == TLIBC_E_FORMAT);
    Read read{rc, Contents(hash.get())};
    if (rc != 1)
        FUZZ_CHECK(read.pairs.empty());
    return read;
}

// Into an empty file: the section is written in the documented form, or
// refused for exactly the documented reasons, leaving the file as it was.
void RoundTrip(const std::string &path, const char *section, const Pairs &pairs, TLIBCSzHash *hash)
{
    fuzz::WriteFile(path, "");
    TLIBCErrClear();
    const int rc = TLIBCFileAddSection(path.c_str(), section, hash, TLIBC_SECTION_REPLACE);
    if (!Carriable(pairs)) {
        FUZZ_CHECK(rc <= 0);
        FUZZ_CHECK(TLIBCErrGet() == TLIBC_E_FORMAT);
        FUZZ_CHECK(fuzz::ReadFile(path).empty());
        return;
    }
    FUZZ_CHECK(rc == 1);
    FUZZ_CHECK(fuzz::ReadFile(path) == Written(section, pairs));
    fuzz::Hash hash_back;
    const Read back = ReadSection(path, section, hash_back);
    FUZZ_CHECK(back.rc == 1);
    FUZZ_CHECK(back.pairs == pairs);
}

// Into a copy of the input, which parsed: the first section is replaced,
// every other one reads as it did.
void ReplaceKeepsOthers(const std::string &path, const uint8_t *data, size_t size,
                        const std::vector<Read> &before)
{
    fuzz::WriteFile(path, data, size);
    fuzz::Hash replacement;
    FUZZ_CHECK(TLIBCSzHashSetValue(replacement.address(), "written", "yes") == 1);
    FUZZ_CHECK(TLIBCFileAddSection(path.c_str(), kSections[0], replacement.get(),
                                   TLIBC_SECTION_REPLACE) == 1);
    fuzz::Hash hash_replaced;
    const Read replaced = ReadSection(path, kSections[0], hash_replaced);
    FUZZ_CHECK(replaced.rc == 1);
    FUZZ_CHECK(replaced.pairs == Pairs({{"written", "yes"}}));
    for (size_t i = 1; i < kSectionCount; ++i) {
        fuzz::Hash hash_other;
        const Read other = ReadSection(path, kSections[i], hash_other);
        FUZZ_CHECK(other.rc == before[i].rc);
        FUZZ_CHECK(other.pairs == before[i].pairs);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz::Scratch scratch;
    static const std::string input = scratch.Path("input.ini");
    static const std::string fresh = scratch.Path("fresh.ini");
    static const std::string copy = scratch.Path("copy.ini");

    fuzz::WriteFile(input, data, size);
    std::vector<Read> reads;
    for (const char *section : kSections) {
        fuzz::Hash hash;
        const Read read = ReadSection(input, section, hash);
        // Parsed or refused as a whole, whichever section was asked for.
        if (!reads.empty())
            FUZZ_CHECK((read.rc < 0) == (reads.front().rc < 0));
        if (read.rc == 1)
            RoundTrip(fresh, section, read.pairs, hash.get());
        reads.push_back(read);
    }
    if (reads.front().rc >= 0)
        ReplaceKeepsOthers(copy, data, size, reads);
    return 0;
}
