/*
 * Wraps OpenSSL for hashing, HMAC, HKDF, random bytes, AES-256-GCM, X25519, Ed25519 and
 * certificate fingerprints, passing keys as raw bytes. The key and cipher functions check sizes,
 * load the bytes into OpenSSL objects held by unique_ptr, run the operation and copy the result
 * out. Failures take two routes: a result or status where the caller can react, and die() for the
 * digest, HMAC and HKDF, whose signatures can't report one. Calls share the fetched algorithm
 * objects and, within a thread, OpenSSL's error queue, which opensslError and die empty.
 */
#include "platform/crypto.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "platform/encoding.h"
#include "platform/fs.h"

namespace platform::crypto {
namespace {

// unique_ptr deleter calling an OpenSSL free function.
template <auto Free>
struct freeWith {
  // Free is part of the type, so the deleter holds no data and each alias below can't be paired
  // with another free function by mistake.
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using bioPtr = std::unique_ptr<BIO, freeWith<BIO_free_all>>;
using cipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, freeWith<EVP_CIPHER_CTX_free>>;
using kdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, freeWith<EVP_KDF_CTX_free>>;
using macCtxPtr = std::unique_ptr<EVP_MAC_CTX, freeWith<EVP_MAC_CTX_free>>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, freeWith<EVP_MD_CTX_free>>;
using pkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, freeWith<EVP_PKEY_CTX_free>>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, freeWith<EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, freeWith<X509_free>>;

constexpr size_t kSha256Bytes = 32;
// HKDF numbers its output blocks with a single byte, which allows 255 blocks of 32 bytes, 8160 in
// all.
constexpr size_t kMaxHkdfBytes = 255 * kSha256Bytes;
// OpenSSL's streaming calls take int lengths; longer inputs go in slices of this size.
constexpr size_t kMaxSlice = size_t{1} << 30;

// OpenSSL wants a valid pointer even for empty inputs; std::string_view{} has a null one.
const unsigned char* bytesOf(std::string_view s) {
  static const unsigned char kEmpty[1] = {0};
  return s.data() == nullptr ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}
// OpenSSL writes straight into the string's buffer, so the string must already have the size
// needed.
unsigned char* bytesOf(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// Drains this thread's OpenSSL error queue (so that no stale entry confuses a later caller) and
// returns the most recent reason, or `fallback` when the queue was empty.
std::string takeOpensslError(const char* fallback) {
  // The queue hands out its oldest entry first and removes it, so the last code seen is the
  // newest.
  unsigned long last = 0;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fallback;
}

error opensslError(std::string_view what) {
  return fail(std::string(what) + ": " + takeOpensslError("unknown error"));
}

// The digest and MAC functions have no error path in their signatures: with valid inputs they
// fail only when OpenSSL itself is broken or out of memory, where continuing would be unsafe.
[[noreturn]] void die(const char* what) {
  std::string reason = takeOpensslError("unknown error");
  std::fprintf(stderr, "crypto: %s failed: %s\n", what, reason.c_str());
  std::abort();
}

// Algorithms are fetched once: implicit fetching on every call costs a lookup under a lock.
// The fetched objects live until the process ends.
const EVP_MD* sha256Md() {
  // A local static is initialised once even when several threads arrive together, so no further
  // lock is needed.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) die("fetching SHA256");
  return md;
}
EVP_MAC* hmacMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) die("fetching HMAC");
  return mac;
}
EVP_KDF* hkdfKdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) die("fetching HKDF");
  return kdf;
}
const EVP_CIPHER* aesGcmCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) die("fetching AES-256-GCM");
  return cipher;
}

// The digest name as a parameter; OpenSSL reads it without modifying it.
OSSL_PARAM sha256NameParam(const char* key) {
  // Length 0 makes OpenSSL measure the string itself. The literal lives as long as the process, so
  // the parameter can't dangle.
  return OSSL_PARAM_construct_utf8_string(key, const_cast<char*>("SHA256"), 0);
}

// Stores a pointer and not a copy: value must stay alive until the OpenSSL call that takes the
// parameter has returned.
OSSL_PARAM octetParam(const char* key, std::string_view value) {
  return OSSL_PARAM_construct_octet_string(key, const_cast<unsigned char*>(bytesOf(value)),
                                           value.size());
}

// aesGcmOpen gives this same error for input too short to hold a tag and for a tag that does not
// match.
error authenticationFailed() {
  return fail("message authentication failed");
}

error lowOrderPeer() {
  return fail("x25519: shared secret is zero (low-order peer public key)");
}

// The message names the sizes but not the bytes, so no key material gets into an error text. A
// 16-byte value where 32 are wanted gives "must be 32 bytes, not 16".
status checkSize(std::string_view what, std::string_view value, size_t want) {
  if (value.size() == want) return ok();
  return fail(std::string(what) + " must be " + std::to_string(want) + " bytes, not " +
              std::to_string(value.size()));
}

// Runs `in` through an encrypting or decrypting cipher context, appending to `out`.
status cipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string& out) {
  // Each round grows out by the slice, lets OpenSSL write there, then cuts it to the bytes really
  // written. Empty input makes no call and leaves out as it was.
  while (!in.empty()) {
    std::string_view slice = in.substr(0, kMaxSlice);
    size_t at = out.size();
    // Growing may move the buffer, so the write position is kept as an offset and the pointer is
    // taken afresh afterwards.
    out.resize(at + slice.size());
    int written = 0;
    int rc = encrypt ? EVP_EncryptUpdate(ctx, bytesOf(out) + at, &written, bytesOf(slice),
                                         static_cast<int>(slice.size()))
                     : EVP_DecryptUpdate(ctx, bytesOf(out) + at, &written, bytesOf(slice),
                                         static_cast<int>(slice.size()));
    if (rc != 1) return opensslError("aes-gcm");
    out.resize(at + static_cast<size_t>(written));
    in.remove_prefix(slice.size());
  }
  return ok();
}

// Feeds additional authenticated data (no output) to a GCM context.
status cipherAad(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad) {
  // A null output pointer is how OpenSSL tells additional data from message data. GCM needs all of
  // it before the first message byte, so this runs ahead of cipherUpdate.
  while (!aad.empty()) {
    std::string_view slice = aad.substr(0, kMaxSlice);
    int written = 0;
    int rc = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, bytesOf(slice),
                                         static_cast<int>(slice.size()))
                     : EVP_DecryptUpdate(ctx, nullptr, &written, bytesOf(slice),
                                         static_cast<int>(slice.size()));
    if (rc != 1) return opensslError("aes-gcm");
    aad.remove_prefix(slice.size());
  }
  return ok();
}

// OpenSSL works out the public half from the private bytes, which is why rawPublicOf can be used
// on the key returned here. For Ed25519 the bytes are the seed.
result<pkeyPtr> rawPrivateKey(const char* type, std::string_view key) {
  pkeyPtr pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, type, nullptr, bytesOf(key), key.size()));
  if (!pkey) return opensslError(std::string(type) + " private key");
  return pkey;
}

result<pkeyPtr> rawPublicKey(const char* type, std::string_view key) {
  pkeyPtr pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, type, nullptr, bytesOf(key), key.size()));
  if (!pkey) return opensslError(std::string(type) + " public key");
  return pkey;
}

result<std::string> rawPublicOf(const EVP_PKEY* pkey, const char* type) {
  std::string out(kKeyBytes, '\0');
  // Goes in as the room available and comes back as the bytes written, so it is compared with
  // kKeyBytes afterwards.
  size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, bytesOf(out), &length) != 1 || length != kKeyBytes) {
    return opensslError(std::string(type) + " public key");
  }
  return out;
}

// The returned string holds the secret itself; for Ed25519 it is the seed that rawPrivateKey takes
// back.
result<std::string> rawPrivateOf(const EVP_PKEY* pkey, const char* type) {
  std::string out(kKeyBytes, '\0');
  size_t length = out.size();
  if (EVP_PKEY_get_raw_private_key(pkey, bytesOf(out), &length) != 1 || length != kKeyBytes) {
    return opensslError(std::string(type) + " private key");
  }
  return out;
}

// Works for types that need no further argument, such as the two used here; RSA would also want a
// bit count and EC a curve name.
result<pkeyPtr> generateKey(const char* type) {
  pkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  if (!pkey) return opensslError(std::string(type) + " key generation");
  return pkey;
}

}  // namespace

// Returns the 32 raw bytes; sha256Hex gives the same digest as 64 hex digits.
std::string sha256(std::string_view data) {
  std::string out(kSha256Bytes, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytesOf(data), data.size(), bytesOf(out), &length, sha256Md(), nullptr) != 1) {
    die("SHA-256");
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  macCtxPtr ctx(EVP_MAC_CTX_new(hmacMac()));
  if (!ctx) die("HMAC-SHA256");
  OSSL_PARAM params[] = {sha256NameParam(OSSL_MAC_PARAM_DIGEST), OSSL_PARAM_construct_end()};
  std::string out(kSha256Bytes, '\0');
  size_t length = 0;
  // bytesOf matters for an empty key: a null key pointer tells EVP_MAC_init that no key is being
  // given, which is not the same as a key of length zero.
  if (EVP_MAC_init(ctx.get(), bytesOf(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), bytesOf(out), &length, out.size()) != 1 || length != kSha256Bytes) {
    die("HMAC-SHA256");
  }
  return out;
}

// Runs HKDF's extract and expand steps in one call, so the same inputs give the same output, and a
// different info gives an independent key from the same secret.
std::string hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                       size_t length) {
  // A longer request ends the process, so callers must keep length at or below 8160.
  if (length > kMaxHkdfBytes) die("HKDF-SHA256 (output longer than 255 blocks)");
  if (length == 0) return {};
  kdfCtxPtr ctx(EVP_KDF_CTX_new(hkdfKdf()));
  if (!ctx) die("HKDF-SHA256");
  // Without a salt parameter HKDF uses a block of zeros, which is what an empty salt means.
  OSSL_PARAM params[5];
  // The five slots fit digest, key, info, salt and the end marker, which lands in slot 3 without a
  // salt and in slot 4 with one. A further parameter needs a larger array.
  size_t n = 0;
  params[n++] = sha256NameParam(OSSL_KDF_PARAM_DIGEST);
  params[n++] = octetParam(OSSL_KDF_PARAM_KEY, secret);
  params[n++] = octetParam(OSSL_KDF_PARAM_INFO, info);
  if (!salt.empty()) params[n++] = octetParam(OSSL_KDF_PARAM_SALT, salt);
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), bytesOf(out), out.size(), params) != 1) die("HKDF-SHA256");
  return out;
}

// RAND_bytes takes an int count, so large requests are filled slice by slice. A failure part way
// returns the error and none of the bytes; a count of 0 gives an empty string.
result<std::string> randomBytes(size_t count) {
  std::string out(count, '\0');
  for (size_t at = 0; at < count;) {
    size_t slice = std::min(count - at, kMaxSlice);
    if (RAND_bytes(bytesOf(out) + at, static_cast<int>(slice)) != 1) {
      return opensslError("random source");
    }
    at += slice;
  }
  return out;
}

// The time taken does not show where the contents first differ. A difference in length returns at
// once, so the length itself is not hidden.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(bytesOf(a), bytesOf(b), a.size()) == 0;
}

// Returns the ciphertext with the tag appended, kGcmTagBytes longer than the plaintext. The nonce
// is not included: the caller has to keep it for aesGcmOpen and must not use it twice with one
// key, which would break GCM's secrecy and authentication.
result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  RETURN_IF_ERROR(checkSize("aes-gcm: key", key, kKeyBytes));
  RETURN_IF_ERROR(checkSize("aes-gcm: nonce", nonce, kGcmNonceBytes));
  cipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // No nonce length is set on the context, so OpenSSL reads its GCM default of 12 bytes; the size
  // check above keeps it from reading past a shorter nonce.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), aesGcmCipher(), bytesOf(key), bytesOf(nonce), nullptr) != 1) {
    return opensslError("aes-gcm");
  }
  RETURN_IF_ERROR(cipherAad(ctx.get(), true, aad));
  std::string out;
  out.reserve(plaintext.size() + kGcmTagBytes);
  RETURN_IF_ERROR(cipherUpdate(ctx.get(), true, plaintext, out));
  // GCM is a stream mode: finishing writes no bytes, it only completes the tag.
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &written) != 1) return opensslError("aes-gcm");
  out.append(reinterpret_cast<const char*>(tail), static_cast<size_t>(written));
  unsigned char tag[kGcmTagBytes];
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, sizeof(tag)),
      OSSL_PARAM_construct_end()};
  // The tag exists only after the final call, so it can't be fetched earlier.
  if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) return opensslError("aes-gcm");
  out.append(reinterpret_cast<const char*>(tag), sizeof(tag));
  return out;
}

// Undoes aesGcmSeal and succeeds only with the same key, nonce and additional data; a change to
// any of them, or to the sealed bytes, makes the tag check fail.
result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  RETURN_IF_ERROR(checkSize("aes-gcm: key", key, kKeyBytes));
  RETURN_IF_ERROR(checkSize("aes-gcm: nonce", nonce, kGcmNonceBytes));
  // Without this test the subtraction below would wrap around for inputs shorter than a tag.
  if (sealed.size() < kGcmTagBytes) return authenticationFailed();
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagBytes);
  std::string_view tag = sealed.substr(ciphertext.size());
  cipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), aesGcmCipher(), bytesOf(key), bytesOf(nonce), nullptr) != 1) {
    return opensslError("aes-gcm");
  }
  // The final call compares against this expected tag, so it has to be set before then.
  OSSL_PARAM params[] = {octetParam(OSSL_CIPHER_PARAM_AEAD_TAG, tag), OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) return opensslError("aes-gcm");
  RETURN_IF_ERROR(cipherAad(ctx.get(), false, aad));
  std::string out;
  // With the room reserved up front, out does not move while it grows, so the cleanse after a
  // failed tag check reaches the decrypted bytes and no stale copy stays in a freed buffer.
  out.reserve(ciphertext.size());
  RETURN_IF_ERROR(cipherUpdate(ctx.get(), false, ciphertext, out));
  unsigned char tail[EVP_MAX_BLOCK_LENGTH];
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &written) != 1) {
    // The tag did not match: nothing decrypted so far may be released.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return authenticationFailed();
  }
  out.append(reinterpret_cast<const char*>(tail), static_cast<size_t>(written));
  return out;
}

result<std::string> x25519GeneratePrivate() {
  ASSIGN_OR_RETURN(pkeyPtr pkey, generateKey("X25519"));
  return rawPrivateOf(pkey.get(), "X25519");
}

// Lets a caller store the private key alone and work out the public one when needed.
result<std::string> x25519PublicKey(std::string_view private_key) {
  RETURN_IF_ERROR(checkSize("x25519: private key", private_key, kKeyBytes));
  ASSIGN_OR_RETURN(pkeyPtr pkey, rawPrivateKey("X25519", private_key));
  return rawPublicOf(pkey.get(), "X25519");
}

// Both sides reach the same secret, each from its own private key and the other's public key.
result<std::string> x25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key) {
  RETURN_IF_ERROR(checkSize("x25519: private key", private_key, kKeyBytes));
  RETURN_IF_ERROR(checkSize("x25519: peer public key", peer_public_key, kKeyBytes));
  ASSIGN_OR_RETURN(pkeyPtr own, rawPrivateKey("X25519", private_key));
  ASSIGN_OR_RETURN(pkeyPtr peer, rawPublicKey("X25519", peer_public_key));
  pkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  // The 0 switches off OpenSSL's separate check of the peer key; a low-order peer is caught by the
  // derive call or the zero test after it.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return opensslError("x25519");
  }
  std::string secret(kKeyBytes, '\0');
  size_t length = secret.size();
  // OpenSSL refuses an all-zero result itself (a low-order peer key); the explicit check below
  // keeps that guarantee whatever provider does the work.
  if (EVP_PKEY_derive(ctx.get(), bytesOf(secret), &length) != 1) {
    ERR_clear_error();
    return lowOrderPeer();
  }
  // An all-zero secret would be the same whatever the private key, so it must not be handed out as
  // a shared one.
  if (length != kKeyBytes || constantTimeEqual(secret, std::string(kKeyBytes, '\0'))) {
    return lowOrderPeer();
  }
  return secret;
}

// Both halves are read from one key object, so they belong together. The private half is the seed
// alone, not the longer seed-plus-public form some libraries use.
result<ed25519KeyPair> ed25519Generate() {
  ASSIGN_OR_RETURN(pkeyPtr pkey, generateKey("ED25519"));
  ed25519KeyPair pair;
  ASSIGN_OR_RETURN(pair.private_seed, rawPrivateOf(pkey.get(), "ED25519"));
  ASSIGN_OR_RETURN(pair.public_key, rawPublicOf(pkey.get(), "ED25519"));
  return pair;
}

result<std::string> ed25519PublicKey(std::string_view private_seed) {
  RETURN_IF_ERROR(checkSize("ed25519: private seed", private_seed, kKeyBytes));
  ASSIGN_OR_RETURN(pkeyPtr pkey, rawPrivateKey("ED25519", private_seed));
  return rawPublicOf(pkey.get(), "ED25519");
}

// Ed25519 signatures are deterministic: the same seed and message give the same signature. OpenSSL
// signs in one call here, so the whole message must be in memory.
result<std::string> ed25519Sign(std::string_view private_seed, std::string_view message) {
  RETURN_IF_ERROR(checkSize("ed25519: private seed", private_seed, kKeyBytes));
  ASSIGN_OR_RETURN(pkeyPtr pkey, rawPrivateKey("ED25519", private_seed));
  mdCtxPtr ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  size_t length = signature.size();
  // Ed25519 hashes internally, so no digest is named.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), bytesOf(signature), &length, bytesOf(message), message.size()) !=
          1 ||
      length != kSignatureBytes) {
    return opensslError("ed25519: signing");
  }
  return signature;
}

// A wrong length, a key that can't be loaded and a signature that does not match all come back as
// false, with no reason given.
bool ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
  auto pkey = rawPublicKey("ED25519", public_key);
  mdCtxPtr ctx(EVP_MD_CTX_new());
  // The order of the tests matters: pkey->get() may be reached only once the key has loaded and
  // the context exists.
  bool valid = pkey && ctx &&
               EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey->get(),
                                       nullptr) == 1 &&
               EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message),
                                message.size()) == 1;
  // A bad signature leaves entries in the error queue; they are not errors of the caller's.
  ERR_clear_error();
  return valid;
}

// Hashes the certificate's binary DER form, so line breaks or text around the PEM block do not
// change the fingerprint. In a chain file only the first certificate counts.
result<std::string> certificateFingerprint(const std::string& pem_path) {
  ASSIGN_OR_RETURN(std::string pem, readFile(pem_path));
  if (pem.size() > INT_MAX) return fail(pem_path + ": certificate file too large");
  // The BIO reads from pem without copying it; pem is declared first and so outlives it.
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return opensslError("certificate " + pem_path);
  // Reads the first CERTIFICATE block, skipping blocks of other kinds (such as a key) before it.
  x509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    ERR_clear_error();
    return fail(pem_path + ": no PEM certificate found");
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself and hands over ownership, hence the
  // OPENSSL_free once the hash is taken.
  int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return opensslError("certificate " + pem_path);
  std::string fingerprint =
      sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(length)));
  OPENSSL_free(der);
  return fingerprint;
}

}  // namespace platform::crypto
