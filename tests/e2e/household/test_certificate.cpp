/*
 * Makes a P-256 key and a certificate signed by that same key, turns both into PEM text in memory,
 * and only then writes the two files, certificate first. Each OpenSSL handle sits in a unique
 * pointer with its own deleter, so an early return frees what was made so far.
 */
#include "test_certificate.h"

#if defined(_WIN32) && !defined(WIN32_LEAN_AND_MEAN)
// OpenSSL's headers pull in windows.h; its full form defines X509_NAME and other names that clash
// with OpenSSL's.
#define WIN32_LEAN_AND_MEAN
#endif
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/fs.h"

namespace household::testing {
namespace {

struct keyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct certDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct bioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The BIO lends a pointer into its own buffer, so the bytes are copied out by length before the
// BIO is freed.
std::string contents(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

platform::status writeTestCertificate(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<EVP_PKEY, keyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, certDeleter> cert(X509_new());
  if (!key || !cert) return platform::error("cannot make a key");
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back tolerates a peer whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The name is copied here, so the common name must already be in it.
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* names =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (names == nullptr) return platform::error("cannot name the certificate");
  // The certificate takes a copy of the extension, which leaves ours to free; -1 appends it.
  X509_add_ext(cert.get(), names, -1);
  X509_EXTENSION_free(names);
  // The signature covers every field set above, so it has to come last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return platform::error("cannot sign the certificate");
  }
  std::unique_ptr<BIO, bioDeleter> cert_pem(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, bioDeleter> key_pem(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_pem.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return platform::error("cannot write the certificate");
  }
  RETURN_IF_ERROR(platform::atomicBytes(cert_path, contents(cert_pem.get())));
  return platform::atomicBytes(key_path, contents(key_pem.get()));
}

}  // namespace household::testing
