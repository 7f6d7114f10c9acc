/*
 * Reads a PEM certificate and its private key from two paths and hands them over only once GnuTLS
 * has accepted them as a pair. Both texts go into a local object, pass the size limit, and are
 * loaded into throwaway credentials as a trial. The caller's object is written last, so on failure
 * it stays as it was.
 */
#include "tls.h"

#include "secret_file.h"

#include "common/failure.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace tavo::http {
namespace {

constexpr size_t kMaxPemBytes = 64 * 1024;

struct CredentialsFree {
    void operator()(gnutls_certificate_credentials_t c) const
    {
        gnutls_certificate_free_credentials(c);
    }
};
using Credentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsFree>;

// The pair as GnuTLS will take it when the daemons start, checked now so
// that a mistake is told in words rather than as a daemon that cannot start.
bool CheckPair(const TlsCredentials &c, const std::string &where, std::string &error)
{
    gnutls_certificate_credentials_t raw = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw) != GNUTLS_E_SUCCESS)
        return common::Fail(error, "cannot set up TLS");
    // Owned from here on, so the failed return below frees it as well.
    const Credentials credentials(raw);
    // gnutls_datum_t holds a non-const pointer, hence the casts; it borrows the bytes of c rather
    // than copying them.
    const gnutls_datum_t certificate = {
        reinterpret_cast<unsigned char *>(const_cast<char *>(c.certificate.data())),
        static_cast<unsigned>(c.certificate.size())};
    const gnutls_datum_t key = {reinterpret_cast<unsigned char *>(const_cast<char *>(c.key.data())),
                                static_cast<unsigned>(c.key.size())};
    const int rc = gnutls_certificate_set_x509_key_mem2(credentials.get(), &certificate, &key,
                                                        GNUTLS_X509_FMT_PEM, nullptr, 0);
    // Success may be any non-negative index, so only a negative result is an error.
    if (rc < 0)
        return common::Fail(error, "the TLS certificate and key " + where +
                                       " cannot be used: " + gnutls_strerror(rc));
    return true;
}

} // namespace

bool ReadTlsCredentials(const std::string &certificate_path, const std::string &key_path,
                        TlsCredentials &credentials, std::string &error)
{
    static const FileRules kCertificate = {"TLS certificate file", kMaxPemBytes,
                                           FileRules::kAnyone};
    static const FileRules kKey = {"TLS key file", kMaxPemBytes, FileRules::kOwnerOnly};
    std::string warning;
    TlsCredentials read;
    if (!ReadRuledFile(certificate_path, kCertificate, read.certificate, warning, error) ||
        !ReadRuledFile(key_path, kKey, read.key, warning, error))
        return false;
    // Exactly 65536 bytes pass and 65537 do not; the bound also keeps the casts to unsigned in
    // CheckPair from cutting a length short.
    if (read.certificate.size() > kMaxPemBytes || read.key.size() > kMaxPemBytes)
        return common::Fail(error,
                            "a TLS file is larger than " + std::to_string(kMaxPemBytes) + " bytes");
    if (!CheckPair(read, "(" + certificate_path + ", " + key_path + ")", error))
        return false;
    credentials = std::move(read);
    return true;
}

} // namespace tavo::http
