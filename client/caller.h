#pragma once

// Sends the requests of one device to one service: builds the request document (node id, fresh
// nonce, current time), signs it, posts it to "/v1/request" or sealed to "/v1/sealed", and turns
// the reply into a result. Refusals by the service keep its code text verbatim.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "client/connection.h"
#include "client/invitation.h"
#include "client/signed_request.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

using valueMap = std::map<std::string, std::string>;

// How requests travel: in the clear inside TLS to "/v1/request", or end-to-end sealed to
// "/v1/sealed" (always in node transport mode, where the node carries the traffic).
enum class transportMode { kDirect, kSealed };

// A successful reply: the operation's result and the fields the service adds around it.
struct reply {
  platform::json::value data;
  int64_t session_expires_at = 0;  // browser devices: the new end of their session
  bool has_content_fields = false;
  std::string content_generation;  // decimal text, when has_content_fields
  std::string content_reset_mode;
};

// One device talking to one service. Thread-safe: concurrent calls build independent requests.
class caller {
 public:
  // In node transport mode `mode` is ignored: requests are always sealed.
  caller(deviceKey key, serviceInfo service, connectionPtr conn, transportMode mode);
  caller(const caller&) = delete;
  caller& operator=(const caller&) = delete;
  caller(caller&&) = default;

  // Runs `op` with `values` and gives the operation's result. Errors: kind kRefused when the
  // service refused (the text is its `code` verbatim, e.g. "invitation expired"); any other kind
  // is a transport failure (network, TLS, pin mismatch, time-out, an answer outside the protocol).
  platform::result<platform::json::value> call(std::string_view op, const valueMap& values = {});

  // As call, for a document the caller shapes itself (a chunk, an expiry); `node_id`, `nonce` and
  // `time` are filled in when left empty or 0. Gives the whole reply.
  platform::result<reply> exchange(requestDocument doc);

  // GETs `target` from the service with the device's connection (see connection::download).
  platform::result<platform::http::response> download(
      std::string_view target, const platform::http::headerMap& headers,
      const std::function<platform::status(std::string_view)>& sink) {
    return conn_->download(target, headers, sink);
  }

  transportMode mode() const { return mode_; }
  const serviceInfo& service() const { return service_; }
  const deviceKey& key() const { return key_; }

 private:
  // Seals a signed request, posts it and gives the opened reply body "/v1/request" produced.
  platform::result<std::string> sealedRoundTrip(const signedRequest& in);

  // Constant after construction.
  deviceKey key_;
  serviceInfo service_;
  connectionPtr conn_;  // thread-safe itself
  transportMode mode_;
};

// Parses a reply body of "/v1/request" (HTTP status `status`, 0 when unknown as inside a sealed
// reply): the success shape gives the reply, the failure shape a kRefused error with the code.
platform::result<reply> parseReply(int status, std::string_view body);

}  // namespace client
