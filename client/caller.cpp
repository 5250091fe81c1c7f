/*
 * Signs each operation, sends it and turns the answer into a reply or an error. call() wraps
 * exchange(), which completes and signs the document, then either posts it with the key and
 * signature in headers or hands it to sealedRoundTrip(). Both routes end in parseReply(), so
 * callers see the same results whichever transport is in use.
 */
#include "client/caller.h"

#include <optional>

#include "client/sealed_envelope.h"
#include "platform/clock.h"
#include "protocol/labels.h"

namespace client {

using platform::fail;
namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr std::string_view kRequestPath = "/v1/request";
constexpr std::string_view kSealedPath = "/v1/sealed";

platform::error unexpected(int status, std::string_view what) {
  return fail("unexpected answer from the service (HTTP " + std::to_string(status) +
              "): " + std::string(what));
}

// The `code` of a failure shape, or nullopt when `doc` is not one.
std::optional<std::string> failureCode(const json::value& doc) {
  const json::value* success = doc.find("success");
  const json::value* err = doc.find("error");
  // Only an explicit false "success" together with an "error" counts as a failure shape; anything
  // less leaves the decision to the code that called.
  if (success == nullptr || !success->isBool() || success->asBool() || err == nullptr) {
    return std::nullopt;
  }
  const json::value* code = err->find("code");
  if (code == nullptr || !code->isString()) return std::nullopt;
  return code->asString();
}

}  // namespace

platform::result<reply> parseReply(int status, std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->isObject()) return unexpected(status, "not a JSON object");
  // Tested before the status, so a 400 that carries a code reports the service's own code instead
  // of an unexpected answer.
  if (auto code = failureCode(*doc)) return fail(*code, platform::errorKind::kRefused);
  const json::value* success = doc->find("success");
  // Status 0 comes from exchange() for an unsealed reply, which has no HTTP status of its own, and
  // passes like 200. A 400 claiming success is refused.
  if (success == nullptr || !success->isBool() || !success->asBool() ||
      (status != 0 && status != 200)) {
    return unexpected(status, "no success or error");
  }
  reply out;
  if (const json::value* data = doc->find("data")) out.data = *data;
  // An expiry that is not an integer is skipped and the reply still succeeds, unlike malformed
  // content fields, which fail it.
  if (const json::value* s = doc->find("session_expires_at"); s && s->toInt64()) {
    out.session_expires_at = *s->toInt64();
  }
  if (!json::decodeField(*doc, "content_generation", out.content_generation) ||
      !json::decodeField(*doc, "content_reset_mode", out.content_reset_mode)) {
    return unexpected(status, "malformed content fields");
  }
  // Lets callers tell an absent generation from one sent as an empty string.
  out.has_content_fields = doc->find("content_generation") != nullptr;
  return out;
}

// A node transport forces sealing whatever mode was asked for. The test reads service_, since the
// parameter has been moved from by then; service_ must therefore be declared before mode_ in the
// class.
caller::caller(deviceKey key, serviceInfo service, connectionPtr conn, transportMode mode)
    : key_(std::move(key)),
      service_(std::move(service)),
      conn_(std::move(conn)),
      mode_(service_.isNodeTransport() ? transportMode::kSealed : mode) {}

platform::result<json::value> caller::call(std::string_view op, const valueMap& values) {
  requestDocument doc;
  doc.op = std::string(op);
  doc.values = values;
  ASSIGN_OR_RETURN(reply r, exchange(std::move(doc)));
  return std::move(r.data);
}

platform::result<reply> caller::exchange(requestDocument doc) {
  // Defaults fill only what the caller left empty or zero, and must be in place before
  // signRequest() takes the document.
  if (doc.node_id.empty()) doc.node_id = service_.node_id;
  if (doc.nonce.empty()) {
    ASSIGN_OR_RETURN(doc.nonce, newNonce());
  }
  if (doc.time == 0) doc.time = platform::now();
  ASSIGN_OR_RETURN(signedRequest in, signRequest(key_, doc));
  if (mode_ == transportMode::kSealed) {
    ASSIGN_OR_RETURN(std::string inner, sealedRoundTrip(in));
    return parseReply(0, inner);
  }
  http::headerMap headers;
  headers.set("Content-Type", "application/json");
  headers.set(protocol::kKeyHeader, in.key);
  headers.set(protocol::kSignatureHeader, in.signature);
  ASSIGN_OR_RETURN(http::response answer, conn_->post(kRequestPath, headers, in.body));
  // A 400 goes on to parseReply() because it may carry a failure code. Any other status, such as
  // 502, is reported without reading the body.
  if (answer.status != 200 && answer.status != 400) {
    return unexpected(answer.status, "not a reply of the request route");
  }
  return parseReply(answer.status, answer.body);
}

platform::result<std::string> caller::sealedRoundTrip(const signedRequest& in) {
  ASSIGN_OR_RETURN(sealedRequest sealed, sealRequest(in, service_.transport_key, service_.node_id));
  http::headerMap headers;
  headers.set("Content-Type", "application/json");
  ASSIGN_OR_RETURN(http::response answer, conn_->post(kSealedPath, headers, sealed.envelope));
  if (answer.status == 400 && answer.body.empty()) {
    // The service answers a bare 400 to envelopes it cannot open.
    return fail(
        "the service could not open the sealed request: its transport key or node id differs "
        "from this profile's");
  }
  auto doc = json::parse(answer.body);
  if (!doc || !doc->isObject()) return unexpected(answer.status, "not a JSON object");
  // Failures before the envelope is opened (an oversized body) come back unsealed.
  if (auto code = failureCode(*doc)) return fail(*code, platform::errorKind::kRefused);
  const json::value* data = doc->find("data");
  if (answer.status != 200 || data == nullptr) {
    return unexpected(answer.status, "not a sealed reply");
  }
  // The response key belongs to the request sealed above, so it is kept until its answer arrives.
  // The result is the inner reply text, still to be parsed.
  return openSealedReply(*data, sealed.response_key, service_.node_id);
}

}  // namespace client
