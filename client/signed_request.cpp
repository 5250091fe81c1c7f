/*
 * Builds the signed form of a request. encodeRequest() turns the document into JSON text,
 * signedMessage() puts the domain label in front, and signBody() signs the result and returns it
 * with the public key. The signature covers exact bytes, so the body must be sent as returned;
 * parsing and writing it again could break the proof.
 */
#include "client/signed_request.h"

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "protocol/labels.h"

namespace client {

namespace crypto = platform::crypto;
namespace json = platform::json;

namespace {
// 32 bytes are 256 bits; at 6 bits a character, unpadded Base64url needs 43 characters.
constexpr size_t kNonceBytes = 32;
}  // namespace

platform::result<deviceKey> deviceKey::generate() {
  ASSIGN_OR_RETURN(crypto::ed25519KeyPair pair, crypto::ed25519Generate());
  return deviceKey{std::move(pair.private_seed), std::move(pair.public_key)};
}

platform::result<deviceKey> deviceKey::fromSeed(std::string_view seed) {
  if (seed.size() != crypto::kKeyBytes) {
    return platform::fail("device key must be " + std::to_string(crypto::kKeyBytes) + " bytes");
  }
  // The public key is derived, not stored, so a key file needs to hold only the seed.
  ASSIGN_OR_RETURN(std::string public_key, crypto::ed25519PublicKey(seed));
  return deviceKey{std::string(seed), std::move(public_key)};
}

std::string deviceKey::keyText() const {
  return platform::base64UrlEncode(public_key);
}

std::string encodeRequest(const requestDocument& doc) {
  json::writer w;
  w.beginObject();
  w.stringField("op", doc.op);
  w.stringField("node_id", doc.node_id);
  w.stringField("nonce", doc.nonce);
  w.intField("time", doc.time);
  // Zero means no expiry was set, so the field is left out instead of being sent as 0.
  if (doc.expires_at != 0) w.intField("expires_at", doc.expires_at);
  w.key("values");
  w.beginObject();
  // std::map iterates in key order, so equal values give equal bytes whatever order they were
  // added in.
  for (const auto& [k, v] : doc.values) w.stringField(k, v);
  w.endObject();
  if (!doc.chunk.empty()) {
    w.key("chunk");
    w.bytes(doc.chunk);
  }
  if (!doc.chunk_sha256.empty()) w.stringField("chunk_sha256", doc.chunk_sha256);
  w.endObject();
  return w.take();
}

std::string signedMessage(std::string_view body) {
  std::string message;
  message.reserve(protocol::kRequestDomainLabel.size() + body.size());
  message.append(protocol::kRequestDomainLabel).append(body);
  return message;
}

platform::result<signedRequest> signBody(const deviceKey& key, std::string body) {
  // Signs before `body` is moved into the result below; the other order would sign an emptied
  // string.
  ASSIGN_OR_RETURN(std::string signature, crypto::ed25519Sign(key.seed, signedMessage(body)));
  return signedRequest{std::move(body), key.keyText(), platform::base64UrlEncode(signature)};
}

platform::result<signedRequest> signRequest(const deviceKey& key, const requestDocument& doc) {
  return signBody(key, encodeRequest(doc));
}

platform::result<std::string> newNonce() {
  ASSIGN_OR_RETURN(std::string bytes, crypto::randomBytes(kNonceBytes));
  return platform::base64UrlEncode(bytes);
}

}  // namespace client
