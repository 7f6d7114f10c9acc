// What a reload (SIGHUP) takes anew: the bearer tokens of the two roles and
// the TLS certificate and key. Each is read with the checks the service
// makes at start; one that is refused leaves the one in force as it was.
// What is in force serves every new connection and request; those in
// progress keep what they began with.
#ifndef PLATFORM_WEBAPI_HTTP_SECRETS_H
#define PLATFORM_WEBAPI_HTTP_SECRETS_H

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavo::http {

// What a bearer token makes of its holder on a TCP listener.
enum class Role { kNone, kReadOnly, kFull };
const char *RoleName(Role role); // "full", "read-only", "none"

struct SecretFiles {
    std::string token;           // the full role's token file ("" when none)
    std::string read_only_token; // the read-only role's ("" when none)
    std::string tls_certificate; // with tls_key, or neither
    std::string tls_key;
};

class Secrets {
public:
    Secrets();
    ~Secrets();
    Secrets(const Secrets &) = delete;
    Secrets &operator=(const Secrets &) = delete;

    // At start: every file must pass, else false with error and nothing is
    // in force. notes: warnings to log (a token file others can read).
    bool Load(const SecretFiles &files, std::vector<std::string> &notes, std::string &error);
    // SIGHUP: each of the token files and the TLS pair taken anew when it
    // passes, kept as it was when not; notes: one line for each refused,
    // the warnings, and one line naming what was taken.
    void Reload(std::vector<std::string> &notes);

    bool HasToken() const;
    bool Tls() const { return !files_.tls_key.empty(); }
    // The role an Authorization header value gives; the comparison takes the
    // same time wherever a difference lies.
    Role Match(const char *authorization) const;

    // The GnuTLS callback (MHD_OPTION_HTTPS_CERT_CALLBACK) that hands each
    // new TLS session the pair in force of the process's Secrets.
    static int Certificate(gnutls_session_t session, const gnutls_datum_t *, int,
                           const gnutls_pk_algorithm_t *, int, gnutls_pcert_st **pcert,
                           unsigned int *pcert_length, gnutls_privkey_t *key);

    struct KeyPair;

private:
    bool TakeToken(const std::string &path, const std::string &other, std::string &token,
                   std::vector<std::string> &notes, std::string &error);
    bool TakePair(std::string &error);

    SecretFiles files_;
    mutable std::mutex mutex_; // guards what follows
    std::string token_;
    std::string read_only_token_;
    // Every pair ever in force, the last the current one: a session that
    // took an older one may still use it, and they are few and small.
    std::vector<std::unique_ptr<KeyPair>> pairs_;
};

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_SECRETS_H
