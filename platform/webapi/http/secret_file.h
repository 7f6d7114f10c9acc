// Reading the files the service's secrets and credentials come in: opened
// without waiting (a FIFO or a device never holds up the start), a regular
// file only, never one that others than its owner can write.
#ifndef PLATFORM_WEBAPI_HTTP_SECRET_FILE_H
#define PLATFORM_WEBAPI_HTTP_SECRET_FILE_H

#include <cstddef>
#include <string>

namespace tavo::http {

struct FileRules {
    const char *what; // "token file", "TLS key file": for the messages
    size_t max_bytes; // read at most one byte more: enough to tell it is too long
    enum Readers {
        kAnyone,      // a certificate: public
        kOwnerWarned, // readable by others: a warning
        kOwnerOnly,   // readable by others: refused
    } readers;
};

// The file's content (at most rules.max_bytes + 1 bytes), or false with
// error. warning is set (else cleared) when rules call for one.
bool ReadRuledFile(const std::string &path, const FileRules &rules, std::string &content,
                   std::string &warning, std::string &error);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_SECRET_FILE_H
