/*
 * Makes a TLS context use OpenSSL's default certificate locations.
 */
#include <openssl/ssl.h>

#include "platform/http_internal.h"

namespace platform::http::internal {

void useSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
}

}  // namespace platform::http::internal
