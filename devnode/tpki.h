#pragma once

// The node's small public-key toolkit ("tpki"): user keys, self-signed user certificates, and
// login tokens that the node signs for a certificate. A token is accepted by LoginWithPPT only
// when this node's own key signed it, so tokens of another node are refused.
//
// Files (all JSON except the token):
// - key: {"type": "tpki-ed25519-key", "seed": <base64>, "public_key": <base64>}, mode 0600;
// - certificate: {"type": "tpki-cert", "payload": <base64url>, "signature": <base64url>} where
//   the payload is {"issued_at", "meta": {name: value}, "public_key": <base64>} and the
//   signature is the key's own Ed25519 signature;
// - login token: <base64url payload> "." <base64url signature>, the payload being
//   {"cert": <certificate>, "expires_at", "issued_at", "meta", "nonce", "p"} signed by the node.
//
// A user's node id (uid) is derived from the public key of its certificate, so the same key
// always signs in as the same user. Every function is thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace devnode {

// How long a login token is accepted after it was signed.
inline constexpr int64_t kLoginTokenSeconds = 600;

platform::status tpkiGenerateKey(const std::string& out_path);
platform::status tpkiMakeCertificate(const std::string& key_path,
                                     const std::map<std::string, std::string>& meta,
                                     const std::string& out_path);
// Signs a login token for the certificate with the node key stored at `node_key_path`.
platform::status tpkiSignToken(const std::string& node_key_path, const std::string& cert_path,
                               const std::string& p, const std::map<std::string, std::string>& meta,
                               const std::string& out_path);

// The node's signing key: read from `path`, or created there (mode 0600) when absent.
// Returns the 32-byte public key.
platform::result<std::string> loadOrCreateNodeKey(const std::string& path);

// Checks a login token against the node's public key and the current time; returns the uid of
// the certificate's key. Failures say "invalid login token: <reason>".
platform::result<std::string> verifyLoginToken(std::string_view token,
                                               std::string_view node_public_key);

// 26 characters of lower-case Base32 derived from an Ed25519 public key.
std::string uidOf(std::string_view public_key);

}  // namespace devnode
