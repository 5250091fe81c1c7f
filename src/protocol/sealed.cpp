/*
 * Answers requests that arrive encrypted in a JSON envelope. sealed takes the envelope from an
 * HTTP POST body and hands it to sealedEnvelope, which derives the request key, decrypts the inner
 * document and passes it as a signedRequest to handleSigned. The answer is captured in memory by a
 * transportResponse, sealed under a second key and sent back. Anything that fails before
 * handleSigned gets a bare 400, while an error reported by handleSigned itself travels inside the
 * sealed reply under status 200.
 */
#include "protocol/sealed.h"

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "protocol/envelope.h"
#include "protocol/labels.h"

namespace protocol {

namespace crypto = platform::crypto;
namespace http = platform::http;
namespace json = platform::json;

namespace {

// Decodes a member holding unpadded Base64url; nullopt when absent or malformed.
std::optional<std::string> decodedMember(const json::value& doc, std::string_view key) {
  const json::value* v = doc.find(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  auto bytes = platform::base64UrlDecode(v->asString());
  if (!bytes) return std::nullopt;
  return *bytes;
}

// A text member of the inner document: absent or null reads as "", any other kind of value means
// the plaintext is not the inner document.
std::optional<std::string> textMember(const json::value& doc, std::string_view key) {
  const json::value* v = doc.find(key);
  if (v == nullptr || v->isNull()) return std::string();
  if (!v->isString()) return std::nullopt;
  return v->asString();
}

// Nothing is revealed to a sender that does not hold the right key.
void refuse(http::responseWriter& w) {
  w.writeHeader(400);
}

}  // namespace

std::string tunnelKey(std::string_view shared_secret, std::string_view client_public,
                      std::string_view server_public, std::string_view node_id,
                      std::string_view direction) {
  // The salt is the client key followed by the service key; the device has to join them in the
  // same order to reach the same result.
  std::string salt = std::string(client_public) + std::string(server_public);
  // Within one envelope only the direction differs, so it alone keeps the request key and the
  // response key apart.
  std::string info =
      std::string(kTransportDomainLabel) + std::string(node_id) + ":" + std::string(direction);
  return crypto::hkdfSha256(shared_secret, salt, info, crypto::kKeyBytes);
}

platform::status transportResponse::write(std::string_view data) {
  // A body of exactly kMaxSealedReplyBytes still fits; one byte more is refused whole, with
  // nothing appended.
  if (body_.size() + data.size() > kMaxSealedReplyBytes) {
    return platform::fail("household response too large");
  }
  body_.append(data);
  return platform::ok();
}

void sealed(core::service& s, http::request& r, http::responseWriter& w) {
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }
  auto body = http::readBody(r, kMaxSealedBytes);
  if (!body) return failure(w, "request too large");
  sealedEnvelope(s, *body, nullptr, w, r.remote_address);
}

void sealedEnvelope(core::service& s, std::string_view envelope, const std::string* relay_chunk,
                    http::responseWriter& w, const std::string& remote_address) {
  auto doc = json::parse(envelope);
  if (!doc || !doc->isObject()) return refuse(w);
  auto client_public = decodedMember(*doc, "key");
  if (!client_public || client_public->size() != crypto::kKeyBytes) return refuse(w);
  auto shared = crypto::x25519SharedSecret(s.transport_key, *client_public);
  if (!shared) return refuse(w);
  auto nonce = decodedMember(*doc, "nonce");
  auto data = decodedMember(*doc, "data");
  if (!nonce || nonce->size() != crypto::kGcmNonceBytes || !data) return refuse(w);
  const std::string& node_id = s.cfg.node_id;
  std::string request_key =
      tunnelKey(*shared, *client_public, s.transport_public_key, node_id, "request");
  // The node id is authenticated along with the data, so an envelope sealed for another node id
  // does not open here.
  auto plaintext = crypto::aesGcmOpen(request_key, *nonce, *data, node_id);
  if (!plaintext) return refuse(w);
  auto inner = json::parse(*plaintext);
  if (!inner || !inner->isObject()) return refuse(w);

  auto body = textMember(*inner, "body");
  auto device_key = textMember(*inner, "device_key");
  auto signature = textMember(*inner, "signature");
  if (!body || !device_key || !signature) return refuse(w);
  signedRequest in;
  in.body = std::move(*body);
  in.key = std::move(*device_key);
  in.signature = std::move(*signature);
  // Only the pointer is passed on, so the caller's chunk has to stay alive until handleSigned
  // returns.
  in.relay_chunk = relay_chunk;
  in.remote_address = remote_address;
  transportResponse captured;
  handleSigned(s, in, captured);

  std::string response_key =
      tunnelKey(*shared, *client_public, s.transport_public_key, node_id, "response");
  // The same envelope sent twice yields the same response key, so the nonce has to be fresh for
  // each reply: AES-GCM must not use one key and nonce pair for two messages.
  auto reply_nonce = crypto::randomBytes(crypto::kGcmNonceBytes);
  // The request has already run by now, so a 500 from here on does not mean that the operation had
  // no effect.
  if (!reply_nonce) return w.writeHeader(500);
  auto sealed_reply = crypto::aesGcmSeal(response_key, *reply_nonce, captured.body(), node_id);
  if (!sealed_reply) return w.writeHeader(500);
  // The outer "success" says only that a reply was sealed; the operation's own result is inside
  // the encrypted data.
  json::value out;
  out["success"] = true;
  out["data"]["nonce"] = platform::base64UrlEncode(*reply_nonce);
  out["data"]["data"] = platform::base64UrlEncode(*sealed_reply);
  reply(w, 200, out);
}

}  // namespace protocol
