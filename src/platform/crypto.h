#pragma once

// Cryptographic primitives over OpenSSL's EVP interfaces. Bytes are std::string; keys are raw
// bytes (32 bytes for X25519 and Ed25519). Every function is thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::crypto {

constexpr size_t kKeyBytes = 32;         // X25519 and Ed25519 keys, AES-256 keys, SHA-256
constexpr size_t kSignatureBytes = 64;   // Ed25519 signatures
constexpr size_t kGcmNonceBytes = 12;
constexpr size_t kGcmTagBytes = 16;

// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 characters).
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// HKDF-SHA256 (RFC 5869) extract-then-expand; `length` at most 255 * 32.
std::string hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                       size_t length);

// Bytes from the operating system's cryptographic random source.
result<std::string> randomBytes(size_t count);

// Compares in time independent of where the inputs differ (lengths may leak).
bool constantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad);
// Fails ("message authentication failed") on a wrong key, nonce, aad or any altered byte.
result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad);

// X25519: a new private key, the public key of a private key, and the shared secret. The shared
// secret fails for low-order peer keys (an all-zero result).
result<std::string> x25519GeneratePrivate();
result<std::string> x25519PublicKey(std::string_view private_key);
result<std::string> x25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key);

// Ed25519 with 32-byte seeds as private keys.
struct ed25519KeyPair {
  std::string private_seed;  // 32 bytes
  std::string public_key;    // 32 bytes
};
result<ed25519KeyPair> ed25519Generate();
result<std::string> ed25519PublicKey(std::string_view private_seed);
result<std::string> ed25519Sign(std::string_view private_seed, std::string_view message);
// False for a key or signature of the wrong size as well as for a bad signature.
bool ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// Lower-case hexadecimal SHA-256 of the DER bytes of the first certificate in a PEM file.
result<std::string> certificateFingerprint(const std::string& pem_path);

}  // namespace platform::crypto
