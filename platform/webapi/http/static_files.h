// The files of the management page, served from one folder at / for GET and
// HEAD (serve --www DIR).
//
// A request path names a file of the folder or nothing: it is taken as sent
// (percent-encoded), decoded once, and refused when it would name anything
// but a regular file below the folder — a ".." or "." component, a hidden
// name, an encoded slash, backslash or NUL, a control character, any
// symbolic link on the way (none is followed), a directory (there are no
// listings; "/" and a path ending in "/" mean its index.html), a device or
// a FIFO. A text file NAME may have a gzip-compressed twin NAME.gz beside
// it, made when the page is built, served in its place to a client that
// accepts gzip.
#ifndef PLATFORM_WEBAPI_HTTP_STATIC_FILES_H
#define PLATFORM_WEBAPI_HTTP_STATIC_FILES_H

#include "common/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::http {

class StaticFiles {
public:
    struct File {
        common::UniqueFd fd; // open for reading, at its start
        uint64_t size = 0;
        std::string etag;               // strong: size, modification time and inode
        const char *type = "";          // the Content-Type its name calls for
        const char *encoding = nullptr; // "gzip" for the compressed twin
    };

    // Holds the folder open; every lookup is relative to it.
    bool Open(const std::string &dir, std::string &error);
    bool enabled() const { return dir_.Valid(); }

    // The file the raw request path names, or with gzip its compressed
    // twin when it has one; false when there is no such file.
    bool Find(std::string_view raw_path, bool gzip, File &file) const;

    // Whether an Accept-Encoding header value admits gzip (a q of 0 refuses).
    static bool AcceptsGzip(std::string_view accept_encoding);

    // Whether an If-None-Match header value matches etag.
    static bool Matches(std::string_view if_none_match, const std::string &etag);

private:
    common::UniqueFd dir_;
};

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_STATIC_FILES_H
