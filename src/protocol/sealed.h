#pragma once

// The sealed transport: a signed request wrapped end to end in an envelope only this service can
// open, and its reply sealed back to the device. Keys: X25519 between the device's fresh key and
// the service's transport key, HKDF-SHA256 into one AES-256-GCM key per direction, the node id as
// associated data.

#include <string>
#include <string_view>

#include "core/service.h"
#include "platform/http.h"
#include "platform/status.h"

namespace protocol {

inline constexpr size_t kMaxSealedBytes = 9437184;
inline constexpr size_t kMaxSealedReplyBytes = 8388608;

// The AES-256-GCM key of one direction ("request" or "response") of one envelope.
std::string tunnelKey(std::string_view shared_secret, std::string_view client_public,
                      std::string_view server_public, std::string_view node_id,
                      std::string_view direction);

// A response captured in memory for sealing or relaying: the status is ignored and the body is
// bounded; a write that would pass the bound fails with "household response too large" and is
// not kept. Used by one thread.
class transportResponse : public platform::http::responseWriter {
 public:
  platform::http::headerMap& header() override { return header_; }
  void writeHeader(int) override {}
  platform::status write(std::string_view data) override;
  bool clientGone() const override { return false; }

  const std::string& body() const { return body_; }

 private:
  platform::http::headerMap header_;
  std::string body_;
};

// HTTP handler of "/v1/sealed".
void sealed(core::service& s, platform::http::request& r, platform::http::responseWriter& w);

// Opens an envelope, runs the signed request inside and writes the sealed reply. Envelopes that
// do not open answer a bare 400. `relay_chunk` is a chunk that travelled beside the envelope;
// `remote_address` is the client's address ("" for relayed envelopes).
void sealedEnvelope(core::service& s, std::string_view envelope, const std::string* relay_chunk,
                    platform::http::responseWriter& w, const std::string& remote_address = "");

}  // namespace protocol
