/*
 * Reads the bearer tokens and the TLS pair from their files, keeps those in force, and answers
 * from them which role a request has and which certificate a TLS session gets. Load runs first,
 * remembers the paths and, once everything passed, publishes the object for the GnuTLS callback;
 * Reload goes through the same two Take functions again. Those read and check before they take the
 * mutex, so that Match and Certificate, called meanwhile, wait only for a move or an append.
 */
#include "secrets.h"

#include "auth.h"
#include "tls.h"

#include "common/failure.h"

#include <gnutls/x509.h>

#include <atomic>

namespace tavo::http {
namespace {

// The one Secrets of the process, for the GnuTLS callback, which has no
// pointer of its own to carry.
std::atomic<Secrets *> g_in_force{nullptr};

constexpr unsigned kMaxChain = 8;

// Points into the string without copying: the text must outlive the datum and stay unchanged. The
// cast only satisfies the field's type.
gnutls_datum_t Datum(const std::string &text)
{
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
            static_cast<unsigned>(text.size())};
}

} // namespace

// Owns the GnuTLS objects of one certificate chain and its key. length counts the chain entries to
// release, so it must be 0 whenever none are initialised.
struct Secrets::KeyPair {
    gnutls_pcert_st chain[kMaxChain] = {};
    unsigned length = 0;
    gnutls_privkey_t key = nullptr;

    ~KeyPair()
    {
        for (unsigned i = 0; i < length; ++i)
            gnutls_pcert_deinit(&chain[i]);
        if (key != nullptr)
            gnutls_privkey_deinit(key);
    }

    // From PEM text that ReadTlsCredentials has checked.
    bool Import(const TlsCredentials &pem)
    {
        const gnutls_datum_t certificate = Datum(pem.certificate);
        const gnutls_datum_t key_text = Datum(pem.key);
        // In: the room in chain; out: the number of certificates imported.
        length = kMaxChain;
        if (gnutls_pcert_list_import_x509_raw(chain, &length, &certificate, GNUTLS_X509_FMT_PEM,
                                              0) < 0) {
            // Otherwise the destructor would release eight entries that were never filled.
            length = 0;
            return false;
        }
        // When the key's import fails after its init, the destructor still releases it.
        return gnutls_privkey_init(&key) >= 0 &&
               gnutls_privkey_import_x509_raw(key, &key_text, GNUTLS_X509_FMT_PEM, nullptr, 0) >= 0;
    }
};

const char *RoleName(Role role)
{
    switch (role) {
    case Role::kFull: return "full";
    case Role::kReadOnly: return "read-only";
    default: return "none";
    }
}

Secrets::Secrets() = default;

Secrets::~Secrets()
{
    // The exchange needs a variable it can overwrite. It clears the pointer only if it still names
    // this object, so one whose Load failed leaves another in force.
    Secrets *self = this;
    g_in_force.compare_exchange_strong(self, nullptr);
}

bool Secrets::TakeToken(const std::string &path, const std::string &other, std::string &token,
                        std::vector<std::string> &notes, std::string &error)
{
    std::string read;
    std::string warning;
    if (!ReadTokenFile(path, read, warning, error))
        return false;
    if (!warning.empty())
        notes.push_back(warning);
    // One token for both roles would make the read-only role a full one.
    if (!other.empty() && BearerMatches(("Bearer " + read).c_str(), other))
        return common::Fail(error, "the read-only token must differ from the full one");
    const std::lock_guard<std::mutex> lock(mutex_);
    token = std::move(read);
    return true;
}

bool Secrets::TakePair(std::string &error)
{
    TlsCredentials pem;
    if (!ReadTlsCredentials(files_.tls_certificate, files_.tls_key, pem, error))
        return false;
    auto pair = std::make_unique<KeyPair>();
    if (!pair->Import(pem))
        return common::Fail(error, "the TLS certificate and key cannot be used");
    const std::lock_guard<std::mutex> lock(mutex_);
    // The vector holds pointers, so its growth never moves a KeyPair whose chain a session was
    // given.
    pairs_.push_back(std::move(pair));
    return true;
}

bool Secrets::Load(const SecretFiles &files, std::vector<std::string> &notes, std::string &error)
{
    files_ = files;
    if (!files_.token.empty() && !TakeToken(files_.token, "", token_, notes, error))
        return false;
    if (!files_.read_only_token.empty() &&
        !TakeToken(files_.read_only_token, token_, read_only_token_, notes, error))
        return false;
    if (Tls() && !TakePair(error))
        return false;
    // Last, so that the callback never finds an object whose Load failed.
    g_in_force = this;
    return true;
}

void Secrets::Reload(std::vector<std::string> &notes)
{
    std::string taken;
    std::string error;
    // The Take call is an argument, so it has already set error when the body runs.
    auto part = [&](bool ok, const char *what) {
        if (ok)
            taken += (taken.empty() ? "" : ", ") + std::string(what);
        else
            notes.push_back(std::string("reload: kept the ") + what + " in force: " + error);
    };
    if (!files_.token.empty())
        part(TakeToken(files_.token, read_only_token_, token_, notes, error), "token");
    // Compared with the full token as it now stands: with A and B in force and files holding C and
    // A, C is taken first, and then A passes.
    if (!files_.read_only_token.empty())
        part(TakeToken(files_.read_only_token, token_, read_only_token_, notes, error),
             "read-only token");
    if (Tls())
        part(TakePair(error), "TLS certificate and key");
    // The caller picks the log level by the prefix "reload: took"; keep the two in step.
    notes.push_back(taken.empty() ? "reload: nothing new taken"
                                  : "reload: took the " + taken + " for new requests");
}

bool Secrets::HasToken() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return !token_.empty();
}

Role Secrets::Match(const char *authorization) const
{
    // Copies, so that the comparisons run outside the lock.
    std::string full;
    std::string read_only;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        full = token_;
        read_only = read_only_token_;
    }
    // Both compared, whichever matches, so that the time tells no role.
    const bool is_full = !full.empty() && BearerMatches(authorization, full);
    const bool is_read_only = !read_only.empty() && BearerMatches(authorization, read_only);
    return is_full ? Role::kFull : is_read_only ? Role::kReadOnly : Role::kNone;
}

int Secrets::Certificate(gnutls_session_t, const gnutls_datum_t *, int,
                         const gnutls_pk_algorithm_t *, int, gnutls_pcert_st **pcert,
                         unsigned int *pcert_length, gnutls_privkey_t *key)
{
    Secrets *self = g_in_force.load();
    if (self == nullptr)
        return -1;
    const std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->pairs_.empty())
        return -1;
    // GnuTLS gets pointers into the pair, not copies, and uses them after the lock is released;
    // this holds because pairs_ never drops an entry.
    KeyPair &pair = *self->pairs_.back();
    *pcert = pair.chain;
    *pcert_length = pair.length;
    *key = pair.key;
    return 0;
}

} // namespace tavo::http
