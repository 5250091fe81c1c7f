#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/http_internal.h"

namespace platform::http::internal {

void useSystemRoots(SSL_CTX* ctx) {
  // The machine's trusted roots (what the system itself trusts for server authentication); the
  // store is read once per client, so roots added later count from the next client on.
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(store, x509);  // a duplicate is refused, which is fine
    X509_free(x509);
  }
  ::CertCloseStore(roots, 0);
}

}  // namespace platform::http::internal
