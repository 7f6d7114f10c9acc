// The certificate and key that make the service's TCP listeners speak
// HTTPS (serve --tls-cert FILE --tls-key FILE), through libmicrohttpd and
// GnuTLS: TLS 1.2 and 1.3 only.
#ifndef PLATFORM_WEBAPI_HTTP_TLS_H
#define PLATFORM_WEBAPI_HTTP_TLS_H

#include <string>

namespace tavo::http {

// GnuTLS priorities: its defaults less every version before TLS 1.2.
constexpr char kTlsPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

struct TlsCredentials {
    std::string certificate; // PEM: the certificate, then any chain
    std::string key;         // PEM: its private key

    bool enabled() const { return !certificate.empty(); }
};

// Both files, read by the rules of secret_file.h (the key readable by its
// owner alone), and checked to be a certificate and the key that belongs
// to it: false with error otherwise, and the service must not start.
bool ReadTlsCredentials(const std::string &certificate_path, const std::string &key_path,
                        TlsCredentials &credentials, std::string &error);

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_TLS_H
