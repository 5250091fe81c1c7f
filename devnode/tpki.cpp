/*
 * Keys, certificates and login tokens are made here and login tokens are checked. A key file feeds
 * certificate making, the certificate is embedded whole in a token signed with the node's key, and
 * verification walks back through both signatures to a uid. Each signature covers a fixed prefix
 * followed by the exact payload bytes, and those same bytes travel in base64url, so a check never
 * has to re-encode JSON. Nothing is kept in memory between calls; the files are the only state.
 */
#include "devnode/tpki.h"

#include <utility>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace devnode {
namespace {

using platform::json::object;
using platform::json::value;

// These prefixes are signed but not stored, so a certificate signature cannot pass as a token
// signature even when one key made both. Changing either string invalidates every signature of
// that kind made before.
constexpr char kCertDomain[] = "tpki-cert/v1\n";
constexpr char kTokenDomain[] = "tpki-ppt/v1\n";

// Both members are raw bytes; Base64 is used just in the files.
struct keyPair {
  std::string seed;
  std::string public_key;
};

platform::status writeKey(const std::string& path, const platform::crypto::ed25519KeyPair& k) {
  object o;
  o["type"] = "tpki-ed25519-key";
  o["seed"] = platform::base64Encode(k.private_seed);
  o["public_key"] = platform::base64Encode(k.public_key);
  return platform::atomicBytes(path, platform::json::encodeIndented(value(std::move(o))));
}

platform::result<keyPair> readKey(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, platform::readFile(path));
  // One message serves every malformed file, while a failed read keeps its own error.
  platform::error invalid("invalid tpki key file " + path);
  auto doc = platform::json::parse(text);
  const value* seed = doc ? doc->find("seed") : nullptr;
  if (seed == nullptr || !seed->isString()) return invalid;
  auto raw = platform::base64Decode(seed->asString());
  if (!raw || raw->size() != platform::crypto::kKeyBytes) return invalid;
  // The public key is computed from the seed and the file's "public_key" member is not read, so
  // the two halves of the pair always match.
  ASSIGN_OR_RETURN(std::string pub, platform::crypto::ed25519PublicKey(*raw));
  return keyPair{std::move(*raw), std::move(pub)};
}

value metaValue(const std::map<std::string, std::string>& meta) {
  object o;
  for (const auto& [k, v] : meta) o[k] = v;
  return o;
}

// The certificate's public key when its self-signature holds.
platform::result<std::string> certificateKey(const value& cert) {
  platform::error invalid("invalid certificate");
  const value* payload = cert.find("payload");
  const value* signature = cert.find("signature");
  if (payload == nullptr || !payload->isString() || signature == nullptr ||
      !signature->isString()) {
    return invalid;
  }
  // The outer members are base64url, but the key inside the payload is standard Base64; each needs
  // its own decoder.
  auto payload_bytes = platform::base64UrlDecode(payload->asString());
  auto sig = platform::base64UrlDecode(signature->asString());
  if (!payload_bytes || !sig) return invalid;
  auto doc = platform::json::parse(*payload_bytes);
  const value* key = doc ? doc->find("public_key") : nullptr;
  if (key == nullptr || !key->isString()) return invalid;
  auto pub = platform::base64Decode(key->asString());
  // The key comes from the very payload it verifies. Success therefore shows that the signer held
  // this key, not who the signer is.
  if (!pub || !platform::crypto::ed25519Verify(*pub, kCertDomain + *payload_bytes, *sig)) {
    return invalid;
  }
  return *pub;
}

}  // namespace

platform::status tpkiGenerateKey(const std::string& out_path) {
  ASSIGN_OR_RETURN(auto k, platform::crypto::ed25519Generate());
  return writeKey(out_path, k);
}

platform::status tpkiMakeCertificate(const std::string& key_path,
                                     const std::map<std::string, std::string>& meta,
                                     const std::string& out_path) {
  ASSIGN_OR_RETURN(keyPair k, readKey(key_path));
  object payload;
  payload["issued_at"] = platform::now();
  payload["meta"] = metaValue(meta);
  payload["public_key"] = platform::base64Encode(k.public_key);
  // The encoded bytes are kept because the signature and the "payload" member must cover the
  // identical string.
  std::string bytes = platform::json::encodeCompact(value(std::move(payload)));
  ASSIGN_OR_RETURN(std::string sig, platform::crypto::ed25519Sign(k.seed, kCertDomain + bytes));
  object cert;
  cert["type"] = "tpki-cert";
  cert["payload"] = platform::base64UrlEncode(bytes);
  cert["signature"] = platform::base64UrlEncode(sig);
  return platform::atomicBytes(out_path, platform::json::encodeIndented(value(std::move(cert))));
}

platform::status tpkiSignToken(const std::string& node_key_path, const std::string& cert_path,
                               const std::string& p, const std::map<std::string, std::string>& meta,
                               const std::string& out_path) {
  ASSIGN_OR_RETURN(keyPair node, readKey(node_key_path));
  ASSIGN_OR_RETURN(std::string cert_text, platform::readFile(cert_path));
  auto cert = platform::json::parse(cert_text);
  if (!cert) return platform::error("invalid certificate file " + cert_path);
  // A certificate whose self-signature fails is refused before signing; verifyLoginToken() would
  // reject the finished token anyway.
  RETURN_IF_ERROR(certificateKey(*cert));
  // The random nonce makes two tokens for one certificate differ even when signed within the same
  // second.
  ASSIGN_OR_RETURN(std::string nonce, platform::crypto::randomBytes(16));
  // The clock is read once so that the lifetime is exact: issued at 1000, the token expires at
  // 1600.
  int64_t now = platform::now();
  object payload;
  payload["cert"] = *cert;
  payload["expires_at"] = now + kLoginTokenSeconds;
  payload["issued_at"] = now;
  payload["meta"] = metaValue(meta);
  payload["nonce"] = platform::base64UrlEncode(nonce);
  payload["p"] = p;
  std::string bytes = platform::json::encodeCompact(value(std::move(payload)));
  ASSIGN_OR_RETURN(std::string sig, platform::crypto::ed25519Sign(node.seed, kTokenDomain + bytes));
  // "." is outside the base64url alphabet, so the first dot marks where the payload ends.
  return platform::atomicBytes(
      out_path, platform::base64UrlEncode(bytes) + "." + platform::base64UrlEncode(sig));
}

platform::result<std::string> loadOrCreateNodeKey(const std::string& path) {
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(path));
  // Only a missing file leads to a new key. A damaged one fails in readKey() below and is left in
  // place, because a new key would change the node's identity and void its outstanding tokens.
  if (type == platform::fileType::kMissing) RETURN_IF_ERROR(tpkiGenerateKey(path));
  ASSIGN_OR_RETURN(keyPair k, readKey(path));
  return k.public_key;
}

platform::result<std::string> verifyLoginToken(std::string_view token,
                                               std::string_view node_public_key) {
  auto invalid = [](std::string_view why) {
    return platform::error("invalid login token: " + std::string(why));
  };
  // The token file may end with a line break.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.remove_suffix(1);
  }
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return invalid("malformed");
  auto bytes = platform::base64UrlDecode(token.substr(0, dot));
  auto sig = platform::base64UrlDecode(token.substr(dot + 1));
  if (!bytes || !sig) return invalid("malformed");
  // The signature is checked before the payload is parsed, so no field is acted on until the
  // node's key has vouched for it.
  if (!platform::crypto::ed25519Verify(node_public_key, kTokenDomain + *bytes, *sig)) {
    return invalid("not signed by this node");
  }
  auto payload = platform::json::parse(*bytes);
  const value* expires = payload ? payload->find("expires_at") : nullptr;
  const value* cert = payload ? payload->find("cert") : nullptr;
  if (expires == nullptr || !expires->toInt64() || cert == nullptr) return invalid("malformed");
  // The expiry second itself is already too late: with expires_at 1600, a token passes at 1599 and
  // is refused at 1600.
  if (*expires->toInt64() <= platform::now()) return invalid("expired");
  auto key = certificateKey(*cert);
  if (!key) return invalid("bad certificate");
  return uidOf(*key);
}

std::string uidOf(std::string_view public_key) {
  // The 32-byte digest gives 256 bits, and 26 Base32 characters of 5 bits keep the first 130.
  // Changing the prefix or the length would give every user a different uid.
  std::string digest = platform::crypto::sha256("tarnvel-uid/v1\n" + std::string(public_key));
  return platform::base32Encode(digest).substr(0, 26);
}

}  // namespace devnode
