// Key-value files made of hostile bytes, read into caller buffers of 1, 16
// and 1024 bytes. Besides staying inside the buffer, every answer is checked
// against a reading of the file by the documented rules, written out here on
// their own: found or absent, the value, "too long" exactly when it does not
// fit, and a found value always zero-terminated inside the buffer.
#include "fuzz_support.h"

#include <tavo/tlibc.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Blanks around the key, and a key with an inner blank, matter in both modes.
const char *const kKeys[] = {"key", "a", "x y", " key\t"};
const size_t kSizes[] = {1, 16, 1024};
const int kFlags[] = {TLIBC_KV_RAW, TLIBC_KV_TRIM};

std::string TrimBlanks(const std::string &s)
{
    size_t first = 0;
    size_t last = s.size();
    while (first < last && std::isspace(static_cast<unsigned char>(s[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(s[last - 1])))
        --last;
    return s.substr(first, last - first);
}

struct Expected {
    bool found = false;
    std::string value;
};

// Lines end at "\n" ("\r\n" loses its "\r" too); blank lines and lines whose
// first character is '#' are skipped; the key is what precedes the first '=';
// the last occurrence wins. With TLIBC_KV_TRIM the key asked for, the keys
// and the values are compared and returned without surrounding blanks.
Expected Reference(const std::string &text, const std::string &key, bool trim)
{
    const std::string wanted = trim ? TrimBlanks(key) : key;
    Expected expected;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.back() == '\r')
            line.pop_back();
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq);
        std::string v = line.substr(eq + 1);
        if (trim) {
            k = TrimBlanks(k);
            v = TrimBlanks(v);
        }
        if (k == wanted) {
            expected.found = true;
            expected.value = v;
        }
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzz::Scratch scratch;
    static const std::string path = scratch.Path("input.conf");

    fuzz::WriteFile(path, data, size);
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *key : kKeys) {
        for (const int flags : kFlags) {
            const Expected expected = Reference(text, key, flags == TLIBC_KV_TRIM);
            for (const size_t buffer_size : kSizes) {
                // Exactly the size given, on the heap, so that a byte written
                // past it is an overflow the address sanitizer sees.
                const std::unique_ptr<char[]> buffer(new char[buffer_size]);
                std::memset(buffer.get(), 'X', buffer_size);
                TLIBCErrClear();
                const int rc =
                    TLIBCFileGetKeyValue(path.c_str(), key, buffer.get(), buffer_size, flags);
                FUZZ_CHECK(rc == -1 || rc == 0 || rc == 1);
                if (rc == 1) {
                    FUZZ_CHECK(std::memchr(buffer.get(), '\0', buffer_size) != nullptr);
                    FUZZ_CHECK(std::strlen(buffer.get()) < buffer_size);
                }
                if (!expected.found) {
                    FUZZ_CHECK(rc == 0);
                } else if (expected.value.find('\0') != std::string::npos) {
                    // A C string would cut it short without a word.
                    FUZZ_CHECK(rc == -1);
                    FUZZ_CHECK(TLIBCErrGet() == TLIBC_E_FORMAT);
                } else if (expected.value.size() >= buffer_size) {
                    FUZZ_CHECK(rc == -1);
                    FUZZ_CHECK(TLIBCErrGet() == TLIBC_E_TOOLONG);
                } else {
                    FUZZ_CHECK(rc == 1);
                    FUZZ_CHECK(expected.value == buffer.get());
                }
            }
        }
    }
    return 0;
}
