/*
 * Turns a raw request path into an open descriptor with the size, tag and type to answer with.
 * Open must succeed first, as Find answers false without the folder's descriptor. Find decodes the
 * path, splits it into names, opens each folder relative to the one before and the last name as a
 * regular file, then swaps in the gzip twin if asked and present. AcceptsGzip and Matches use none
 * of that state: they parse comma-separated header values.
 */
#include "static_files.h"

#include "common/failure.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <vector>

namespace tavo::http {
namespace {

using common::UniqueFd;

constexpr size_t kMaxPathBytes = 1024;
constexpr size_t kMaxNameBytes = 255;

struct Type {
    const char *extension;
    const char *type;
};

// What the page is made of; anything else is served as bytes.
// clang-format off
const Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
    {".woff2", "font/woff2"},
};
// clang-format on

const char *TypeOf(const std::string &name)
{
    // The match is case-sensitive and needs at least one byte before the extension, so "A.PNG"
    // goes out as plain bytes.
    for (const Type &t : kTypes) {
        const std::string_view extension = t.extension;
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            return t.type;
    }
    return "application/octet-stream";
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding, once; false for a malformed escape and for what no
// file name below the folder may hold.
bool Decode(std::string_view raw, std::string &path)
{
    path.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            // "%41" is read as 4 * 16 + 1 = 65, an "A"; "%4" at the end fails the length test
            // before a missing digit is read.
            const int high = i + 2 < raw.size() + 0 ? HexDigit(raw[i + 1]) : -1;
            const int low = high >= 0 ? HexDigit(raw[i + 2]) : -1;
            if (low < 0)
                return false;
            c = static_cast<char>(high * 16 + low);
            // Refused here because, once decoded, it would look like a separator to Split; a slash
            // sent as itself goes on.
            if (c == '/' || c == '\\')
                return false;
            // Steps over both digits, and the result is not decoded again: "%2541" becomes the
            // name "%41", not "A".
            i += 2;
        }
        // Unsigned, because where char is signed the bytes of a UTF-8 name would be negative and
        // pass for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\')
            return false;
        path += c;
    }
    return path.size() <= kMaxPathBytes;
}

// The path's components, "index.html" for a folder's own path.
bool Split(const std::string &path, std::vector<std::string> &names)
{
    if (path.empty() || path[0] != '/')
        return false;
    size_t start = 1;
    for (;;) {
        const size_t slash = path.find('/', start);
        // Without a further slash the count is huge and substr stops at the end. "/css/app.js"
        // gives "css" and "app.js"; "/css/" gives "css" and an empty last name, which becomes
        // index.html.
        const std::string name = path.substr(start, slash - start);
        if (slash == std::string::npos && name.empty()) {
            names.push_back("index.html");
            return true;
        }
        // The leading dot covers ".", ".." and hidden names at once; an empty name here comes from
        // a doubled slash.
        if (name.empty() || name[0] == '.' || name.size() > kMaxNameBytes)
            return false;
        names.push_back(name);
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Whether a coding's parameters ("q=0", "q=0.000") refuse it.
bool QualityIsZero(std::string_view parameters)
{
    const std::string_view q = Trim(parameters);
    if (q.size() < 3 || (q[0] != 'q' && q[0] != 'Q') || q[1] != '=' || q[2] != '0')
        return false;
    // "q=0.5" leaves ".5" and does not refuse; "q=0.000" leaves ".000" and does.
    const std::string_view rest = q.substr(3);
    if (rest.empty())
        return true;
    return rest[0] == '.' && rest.find_first_not_of('0', 1) == std::string_view::npos;
}

// Text compresses; images and fonts are compressed already.
bool Compressible(const char *type)
{
    const std::string_view t = type;
    return t.substr(0, 5) == "text/" || t == "image/svg+xml" || t == "application/json" ||
           t == "application/manifest+json";
}

// The inode helps tell apart files of equal size and time, such as a file and its replacement.
// Three numbers of at most 16 hex digits, two hyphens, two quotes and the ending NUL need 53
// bytes.
std::string Etag(const struct stat &st)
{
    char text[96];
    const unsigned long long mtime =
        static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
        static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    std::snprintf(text, sizeof(text), "\"%llx-%llx-%llx\"",
                  static_cast<unsigned long long>(st.st_size), mtime,
                  static_cast<unsigned long long>(st.st_ino));
    return text;
}

// A regular file in folder, open for blocking reads, with its size and tag.
bool OpenRegular(int folder, const std::string &name, StaticFiles::File &file)
{
    // Non-blocking: a FIFO must not hold the request; it is refused below.
    UniqueFd fd(
        openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    // The checks are made on the open descriptor, not on the name, so a rename in between cannot
    // swap in another file.
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    file.fd = std::move(fd);
    file.size = static_cast<uint64_t>(st.st_size);
    file.etag = Etag(st);
    return true;
}

} // namespace

bool StaticFiles::Open(const std::string &dir, std::string &error)
{
    // No O_NOFOLLOW here: the configured folder may itself be a symbolic link, unlike the steps
    // below it.
    dir_.Reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir_.Valid() || common::FailErrno(error, "cannot open the page's folder " + dir);
}

bool StaticFiles::Find(std::string_view raw_path, bool gzip, File &file) const
{
    std::string path;
    std::vector<std::string> names;
    if (!enabled() || !Decode(raw_path, path) || !Split(path, names))
        return false;
    // O_NOFOLLOW on every step: no link is followed, in or out of the folder.
    UniqueFd at;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const int from = i == 0 ? dir_.Get() : at.Get();
        at = UniqueFd(
            openat(from, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at.Valid())
            return false;
    }
    const int folder = names.size() == 1 ? dir_.Get() : at.Get();
    // The file must be there itself: its compressed twin stands in for it,
    // never for a file that is not there.
    if (!OpenRegular(folder, names.back(), file))
        return false;
    file.type = TypeOf(names.back());
    File compressed;
    // Failing to open a twin leaves the plain file as the answer. The twin takes the plain name's
    // type, since TypeOf knows no ".gz", and the whole File is replaced so that size and tag fit
    // the bytes sent.
    if (gzip && Compressible(file.type) && OpenRegular(folder, names.back() + ".gz", compressed)) {
        compressed.type = file.type;
        compressed.encoding = "gzip";
        file = std::move(compressed);
    }
    return true;
}

// "gzip;q=0, *" is false at its first item, "br, *" is true at the end, and "br" alone or an empty
// value is false.
bool StaticFiles::AcceptsGzip(std::string_view accept_encoding)
{
    bool accepted = false;
    size_t start = 0;
    while (start <= accept_encoding.size()) {
        const size_t comma = accept_encoding.find(',', start);
        std::string_view item = accept_encoding.substr(start, comma - start);
        const size_t semicolon = item.find(';');
        const std::string coding = Lower(Trim(item.substr(0, semicolon)));
        const bool refused =
            semicolon != std::string_view::npos && QualityIsZero(item.substr(semicolon + 1));
        // An explicit gzip, or x-gzip, decides; "*" only when gzip is not named.
        if (coding == "gzip" || coding == "x-gzip")
            return !refused;
        if (coding == "*")
            accepted = !refused;
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return accepted;
}

// Splitting at commas suits the tags Etag makes, which hold only hex digits and hyphens between
// the quotes: W/"1000-5-7" loses its prefix and then matches "1000-5-7".
bool StaticFiles::Matches(std::string_view if_none_match, const std::string &etag)
{
    size_t start = 0;
    while (start <= if_none_match.size()) {
        const size_t comma = if_none_match.find(',', start);
        std::string_view tag = Trim(if_none_match.substr(start, comma - start));
        if (tag.substr(0, 2) == "W/") // a weak comparison is what If-None-Match asks for
            tag.remove_prefix(2);
        if (tag == "*" || tag == etag)
            return true;
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return false;
}

} // namespace tavo::http
