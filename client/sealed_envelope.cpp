/*
 * Wraps a signed request in an encrypted envelope and opens the encrypted reply to it.
 * sealRequest() draws the random inputs and sealRequestWith() does the rest, returning the
 * envelope to post together with the response key. The caller has to keep that key until the reply
 * arrives and pass it to openSealedReply() with the same node id, since neither the envelope nor
 * the reply carries it.
 */
#include "client/sealed_envelope.h"

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "protocol/sealed.h"

namespace client {

namespace crypto = platform::crypto;
namespace json = platform::json;

namespace {

// The unpadded Base64url member `key` of `doc`, decoded.
platform::result<std::string> decodedMember(const json::value& doc, std::string_view key) {
  // A missing member and one that is not a string give the same error; text that is not valid
  // Base64url gets its own, so the two failures can be told apart.
  const json::value* v = doc.find(key);
  if (v == nullptr || !v->isString()) {
    return platform::fail("sealed reply lacks \"" + std::string(key) + "\"");
  }
  auto bytes = platform::base64UrlDecode(v->asString());
  if (!bytes) return platform::fail("sealed reply has a malformed \"" + std::string(key) + "\"");
  return *bytes;
}

}  // namespace

platform::result<sealedRequest> sealRequest(const signedRequest& in, std::string_view transport_key,
                                            std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string ephemeral, crypto::x25519GeneratePrivate());
  ASSIGN_OR_RETURN(std::string nonce, crypto::randomBytes(crypto::kGcmNonceBytes));
  return sealRequestWith(in, transport_key, node_id, ephemeral, nonce);
}

platform::result<sealedRequest> sealRequestWith(const signedRequest& in,
                                                std::string_view transport_key,
                                                std::string_view node_id,
                                                std::string_view ephemeral_private,
                                                std::string_view nonce) {
  if (transport_key.size() != crypto::kKeyBytes) {
    return platform::fail("transport key must be 32 bytes");
  }
  if (nonce.size() != crypto::kGcmNonceBytes) return platform::fail("nonce must be 12 bytes");
  // The public half travels in the envelope as "key"; with it and its own private key the service
  // can compute the same shared secret.
  ASSIGN_OR_RETURN(std::string client_public, crypto::x25519PublicKey(ephemeral_private));
  ASSIGN_OR_RETURN(std::string shared,
                   crypto::x25519SharedSecret(ephemeral_private, transport_key));

  // The key and signature that otherwise travel as proof headers go inside the encrypted part,
  // next to the body they prove.
  json::value inner;
  inner["body"] = in.body;
  inner["device_key"] = in.key;
  inner["signature"] = in.signature;
  std::string request_key =
      protocol::tunnelKey(shared, client_public, transport_key, node_id, "request");
  ASSIGN_OR_RETURN(std::string data,
                   crypto::aesGcmSeal(request_key, nonce, json::encodeCompact(inner), node_id));

  json::value envelope;
  envelope["key"] = platform::base64UrlEncode(client_public);
  envelope["nonce"] = platform::base64UrlEncode(nonce);
  envelope["data"] = platform::base64UrlEncode(data);
  // Same inputs as the request key except for the last label, so each direction has its own key
  // and a request cannot be opened as a reply.
  return sealedRequest{
      json::encodeCompact(envelope),
      protocol::tunnelKey(shared, client_public, transport_key, node_id, "response")};
}

platform::result<std::string> openSealedReply(const json::value& data,
                                              std::string_view response_key,
                                              std::string_view node_id) {
  ASSIGN_OR_RETURN(std::string nonce, decodedMember(data, "nonce"));
  ASSIGN_OR_RETURN(std::string sealed, decodedMember(data, "data"));
  // Checked here because the nonce comes from the reply, and AES-GCM is used with 12-byte nonces
  // in both directions.
  if (nonce.size() != crypto::kGcmNonceBytes) {
    return platform::fail("sealed reply has a nonce of the wrong size");
  }
  auto opened = crypto::aesGcmOpen(response_key, nonce, sealed, node_id);
  if (!opened) return platform::fail("sealed reply does not open: " + opened.error().text());
  return *opened;
}

}  // namespace client
