// Line files made of hostile bytes, appended to a list that already holds an
// item. The result counts exactly the lines there are, every item reads back
// as its line, a refused file (a NUL byte) leaves the list as it was, and
// trimming each item in place leaves what the blanks surrounded.
#include "fuzz_support.h"
#include "text.h"

#include <tavo/tlibc.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kEarlier[] = "  an item from before  ";

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

using testsupport::Lines;

std::string Trimmed(const std::string &s, int how)
{
    size_t first = 0;
    size_t last = s.size();
    if (how != TLIBC_TRIM_RIGHT) {
        while (first < last && Blank(s[first]))
            ++first;
    }
    if (how != TLIBC_TRIM_LEFT) {
        while (last > first && Blank(s[last - 1]))
            --last;
    }
    return s.substr(first, last - first);
}

void CheckTrim(char *item, const std::string &line, int how)
{
    const std::string expected = Trimmed(line, how);
    const int length = TLIBCStrTrimSpace(item, how);
    FUZZ_CHECK(length >= 0);
    FUZZ_CHECK(static_cast<size_t>(length) == std::strlen(item));
    FUZZ_CHECK(expected == item);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz::Scratch scratch;
    static const std::string path = scratch.Path("input.lines");

    fuzz::WriteFile(path, data, size);
    const std::string text(reinterpret_cast<const char *>(data), size);
    fuzz::List list(1);
    FUZZ_CHECK(TLIBCSzListAdd(list.address(), kEarlier) == 1);

    TLIBCErrClear();
    const int rc = TLIBCFileReadLines(path.c_str(), list.address());
    if (text.find('\0') != std::string::npos) {
        FUZZ_CHECK(rc < 0);
        FUZZ_CHECK(TLIBCErrGet() == TLIBC_E_FORMAT);
        FUZZ_CHECK(list.get()->count == 1);
        FUZZ_CHECK(std::strcmp(TLIBCSzListGet(list.get(), 0), kEarlier) == 0);
        FUZZ_CHECK(TLIBCSzListGet(list.get(), 1) == nullptr);
        return 0;
    }
    const std::vector<std::string> lines = Lines(text);
    FUZZ_CHECK(rc >= 0);
    FUZZ_CHECK(static_cast<size_t>(rc) == lines.size());
    FUZZ_CHECK(list.get()->count == rc + 1);
    FUZZ_CHECK(list.get()->capacity >= list.get()->count);
    FUZZ_CHECK(TLIBCSzListGet(list.get(), -1) == nullptr);
    FUZZ_CHECK(TLIBCSzListGet(list.get(), list.get()->count) == nullptr);
    FUZZ_CHECK(std::strcmp(TLIBCSzListGet(list.get(), 0), kEarlier) == 0);

    for (int i = 0; i < rc; ++i) {
        char *item = TLIBCSzListGet(list.get(), i + 1);
        FUZZ_CHECK(item != nullptr);
        const std::string &line = lines[static_cast<size_t>(i)];
        FUZZ_CHECK(line == item);
        // Each direction on a copy of its own, then the item itself in place.
        for (const int how : {TLIBC_TRIM_LEFT, TLIBC_TRIM_RIGHT}) {
            std::vector<char> copy(line.begin(), line.end());
            copy.push_back('\0');
            CheckTrim(copy.data(), line, how);
        }
        CheckTrim(item, line, TLIBC_TRIM_BOTH);
    }
    return 0;
}
