#pragma once

// The signed request envelope: every device operation arrives as one JSON document signed with
// the device's Ed25519 key. This checks size, node, freshness, proof, chunk binding and replay,
// serialises requests on the service lock, runs the operation and writes the reply.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/service.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/status.h"

namespace protocol {

inline constexpr size_t kMaxRequestBytes = 6291456;
inline constexpr size_t kMaxReplayEntries = 10000;
// The replay store of keys that are not enrolled holds at most this many entries.
inline constexpr size_t kMaxStrangerReplayEntries = 1000;

// A checked device request.
struct request {
  std::string op;
  std::string node_id;
  std::string nonce;
  int64_t time = 0;
  int64_t expires_at = 0;  // only backups chunk writes carry one
  std::map<std::string, std::string> values;
  std::string chunk;         // upload data, inline or from the relay
  std::string chunk_sha256;  // unpadded Base64url SHA-256 of a relayed chunk

  // The value of `key`, or "" when absent.
  const std::string& value(std::string_view key) const;
};

// Parses a request document; fails on anything Go's decoder would refuse for this record.
platform::result<request> decodeRequest(std::string_view body);

// A signed request already in memory: what "/v1/request" receives, or what the sealed transport
// and the relay hand over. `relay_chunk` is the chunk that travelled beside the document.
struct signedRequest {
  std::string body;
  std::string key;        // the key header
  std::string signature;  // the signature header
  const std::string* relay_chunk = nullptr;
  // The client's address ("host:port"), for the per-address budget of requests from keys that are
  // not enrolled; "" for relayed requests, which are bounded by their replay store alone.
  std::string remote_address;
};

// HTTP handler of "/v1/request".
void handle(core::service& s, platform::http::request& r, platform::http::responseWriter& w);

// Runs one signed request and writes its reply (every step after the body read).
void handleSigned(core::service& s, const signedRequest& in, platform::http::responseWriter& w);

// Writes `v` as the JSON reply body with `status` (content type application/json, HTML-sensitive
// characters escaped, one trailing line feed).
void reply(platform::http::responseWriter& w, int status, const platform::json::value& v);

// An envelope failure: status 400, {"success": false, "error": {"code": text}}.
void failure(platform::http::responseWriter& w, std::string_view text);

// A user-visible name: not blank, at most 240 bytes, no NUL, CR or LF.
bool label(std::string_view text);

// Runs the operation of a checked request for the device holding `key`.
platform::result<platform::json::value> dispatch(core::service& s, const std::string& key,
                                                 request& r) REQUIRES(s.mu);

}  // namespace protocol
