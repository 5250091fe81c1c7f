#pragma once

// The signed request envelope as a device builds it: the JSON request document, the Ed25519 proof
// over the request domain label and the exact body bytes, and the two proof headers.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace client {

// A device's Ed25519 key pair. The seed is the secret; it never leaves the profile's key file.
// A plain value: thread-compatible.
struct deviceKey {
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes

  // A fresh key pair from the system's cryptographic random source.
  static platform::result<deviceKey> generate();
  // The key pair of a 32-byte seed; fails for any other length.
  static platform::result<deviceKey> fromSeed(std::string_view seed);

  // The public key as the service names it: unpadded Base64url (43 characters).
  std::string keyText() const;
};

// The request document, in the field order every device writes it. Values are texts; `chunk`
// holds raw bytes and travels as standard Base64 with padding.
struct requestDocument {
  std::string op;
  std::string node_id;
  std::string nonce;
  int64_t time = 0;
  int64_t expires_at = 0;  // 0: not written; only backups chunk writes carry a longer window
  std::map<std::string, std::string> values;
  std::string chunk;         // not written when empty
  std::string chunk_sha256;  // not written when empty
};

// The compact JSON body of a request document: op, node_id, nonce, time, expires_at (when not 0),
// values (always, keys sorted), chunk and chunk_sha256 (when not empty).
std::string encodeRequest(const requestDocument& doc);

// A request ready to send: the body bytes and the values of the two proof headers.
struct signedRequest {
  std::string body;
  std::string key;        // X-Marrowick-Key: the public key, unpadded Base64url
  std::string signature;  // X-Marrowick-Signature: the signature, unpadded Base64url
};

// The bytes a device signs: the request domain label followed by the body exactly as sent.
std::string signedMessage(std::string_view body);

// Signs `body` (already encoded) with `key`.
platform::result<signedRequest> signBody(const deviceKey& key, std::string body);

// Encodes and signs `doc`.
platform::result<signedRequest> signRequest(const deviceKey& key, const requestDocument& doc);

// A fresh request nonce: 32 random bytes as unpadded Base64url (43 characters; the service
// accepts 24 to 128).
platform::result<std::string> newNonce();

}  // namespace client
