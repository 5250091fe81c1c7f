#pragma once

// The sealed transport as a device uses it: each signed request travels to "/v1/sealed" inside an
// envelope that only the service holding the transport key can open, and the reply comes back
// sealed the same way. Every envelope uses a fresh X25519 key; the request and response keys come
// from protocol::tunnelKey, and AES-256-GCM binds both directions to the node id.

#include <string>
#include <string_view>

#include "client/signed_request.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// One sealed request and what is needed to open its reply. Holds a secret (the response key):
// never logged. A plain value: thread-compatible.
struct sealedRequest {
  std::string envelope;      // the JSON document to post: {"data", "key", "nonce"}
  std::string response_key;  // the 32-byte AES-256-GCM key of the reply
};

// Seals `in` for the service whose transport public key is `transport_key` (32 raw bytes) and
// whose node id is `node_id`, with a fresh ephemeral key and nonce.
platform::result<sealedRequest> sealRequest(const signedRequest& in, std::string_view transport_key,
                                            std::string_view node_id);

// As sealRequest with a given ephemeral X25519 private key (32 bytes) and 12-byte nonce: for fixed
// test vectors only; a real device never reuses either.
platform::result<sealedRequest> sealRequestWith(const signedRequest& in,
                                                std::string_view transport_key,
                                                std::string_view node_id,
                                                std::string_view ephemeral_private,
                                                std::string_view nonce);

// Opens the `data` member of a sealed reply ({"nonce", "data"}, unpadded Base64url) and gives the
// inner reply bytes: the JSON body "/v1/request" produced. Fails when the member is malformed or
// the bytes do not open under `response_key` with `node_id` as associated data.
platform::result<std::string> openSealedReply(const platform::json::value& data,
                                              std::string_view response_key,
                                              std::string_view node_id);

}  // namespace client
