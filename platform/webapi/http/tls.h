// The certificate and key that make the service's TCP listeners speak
// HTTPS (serve --tls-cert FILE --tls-key FILE), through libmicrohttpd and
// GnuTLS: TLS 1.2 and 1.3 only.
#ifndef PLATFORM_WEBAPI_HTTP_TLS_H
#define PLATFORM_WEBAPI_HTTP_TLS_H

#include <string>

namespace tavo::http {

// GnuTLS priorities: TLS 1.2 and 1.3, in the server's order of preference
// rather than the client's; on TLS 1.2 only AEAD ciphers (no CBC suite, so
// no padding oracle) after an ephemeral ECDH key exchange; no handshake
// signature over SHA-1 (or SHA-224) in either version.
constexpr char kTlsPriorities[] =
    "NORMAL:%SERVER_PRECEDENCE:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"
    ":-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-GCM:-MAC-ALL:+AEAD"
    ":-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA"
    ":-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:-SIGN-RSA-SHA224:-SIGN-ECDSA-SHA224"
    ":-SIGN-DSA-SHA224";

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
