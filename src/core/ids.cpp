/*
 * Makes random IDs and text digests with the platform's crypto calls; randomID exits on failure,
 * so its callers need no error path.
 */
#include "core/ids.h"

#include <cstdlib>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/log.h"

namespace core {

std::string randomID() {
  auto bytes = platform::crypto::randomBytes(32);
  if (!bytes) {
    platform::logLine("system entropy unavailable");
    std::exit(1);
  }
  return platform::base64UrlEncode(*bytes);
}

std::string digest(std::string_view text) {
  return platform::crypto::sha256Hex(text);
}

}  // namespace core
