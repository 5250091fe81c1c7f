#include "protocol/envelope.h"

#include "core/ids.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "protocol/labels.h"

namespace protocol {

using platform::fail;
using platform::result;
namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr std::string_view kInvalidRequest = "invalid or expired request";
constexpr std::string_view kInvalidProof = "invalid device proof";
constexpr std::string_view kInvalidChunk = "invalid chunk";
constexpr std::string_view kUploadWrite = "upload_write";

// The time until which a request may be used, or nullopt when it is not fresh now.
std::optional<int64_t> validUntil(const request& r, int64_t now) {
  if (r.expires_at == 0) {
    if (r.time > now + 30 || r.time < now - 90) return std::nullopt;
    return r.time + 90;
  }
  // Only backup chunk writes may be signed ahead for a longer window (queued phone uploads).
  if (r.op != kUploadWrite || r.value("storage_area") != "backups") return std::nullopt;
  if (r.time < now - 900 || r.time > now + 30) return std::nullopt;
  if (r.expires_at < r.time || r.expires_at > r.time + 900 || r.expires_at < now) {
    return std::nullopt;
  }
  return r.expires_at;
}

// Decodes the key header; the key text used from here on is the canonical re-encoding, so that
// equal keys always compare equal.
std::optional<std::string> verifiedKey(const signedRequest& in) {
  auto key = platform::base64UrlDecode(in.key);
  auto signature = platform::base64UrlDecode(in.signature);
  if (!key || key->size() != platform::crypto::kKeyBytes || !signature) return std::nullopt;
  std::string message;
  message.reserve(kRequestDomainLabel.size() + in.body.size());
  message.append(kRequestDomainLabel).append(in.body);
  if (!platform::crypto::ed25519Verify(*key, message, *signature)) return std::nullopt;
  return platform::base64UrlEncode(*key);
}

// Binds a chunk that travelled beside the document to the signed `chunk_sha256`.
bool bindRelayChunk(const signedRequest& in, request& r) {
  if (in.relay_chunk == nullptr) return r.chunk_sha256.empty();
  if (r.chunk_sha256.empty() || !r.chunk.empty() || in.relay_chunk->empty()) return false;
  std::string sum = platform::base64UrlEncode(platform::crypto::sha256(*in.relay_chunk));
  if (!platform::crypto::constantTimeEqual(sum, r.chunk_sha256)) return false;
  r.chunk = *in.relay_chunk;
  return true;
}

// Removes expired entries, then records `key` until `until`. Fails on a replay or a full store.
platform::status remember(std::map<std::string, int64_t>& store, const std::string& key,
                          int64_t until, int64_t now) {
  std::erase_if(store, [now](const auto& entry) { return entry.second < now; });
  if (store.contains(key)) return fail("request already used");
  if (store.size() > kMaxReplayEntries) return fail("node busy; retry shortly");
  store[key] = until;
  return platform::ok();
}

// Adds the member's content generation and reset mode for a usable device of an active member.
void addContentFields(core::service& s, const std::string& key, json::value& body, int64_t now)
    REQUIRES(s.mu) {
  core::user* member = core::findUsableDevice(s.st, key, now).member;
  if (member == nullptr) return;
  body["content_generation"] = std::to_string(member->content_generation);
  body["content_reset_mode"] = member->content_reset_mode;
}

}  // namespace

const std::string& request::value(std::string_view key) const {
  static const std::string kEmpty;
  auto it = values.find(std::string(key));
  return it == values.end() ? kEmpty : it->second;
}

result<request> decodeRequest(std::string_view body) {
  ASSIGN_OR_RETURN(json::value doc, json::parse(body));
  if (!doc.isObject()) return fail("request is not a JSON object");
  request r;
  RETURN_IF_ERROR(json::decodeField(doc, "op", r.op));
  RETURN_IF_ERROR(json::decodeField(doc, "node_id", r.node_id));
  RETURN_IF_ERROR(json::decodeField(doc, "nonce", r.nonce));
  RETURN_IF_ERROR(json::decodeField(doc, "time", r.time));
  RETURN_IF_ERROR(json::decodeField(doc, "expires_at", r.expires_at));
  RETURN_IF_ERROR(json::decodeField(doc, "chunk_sha256", r.chunk_sha256));
  if (const json::value* values = doc.find("values"); values && !values->isNull()) {
    if (!values->isObject()) return fail("values must be an object of texts");
    for (const auto& [k, v] : values->asObject()) {
      if (!v.isString() && !v.isNull()) return fail("values must be an object of texts");
      r.values[k] = v.isString() ? v.asString() : "";
    }
  }
  std::string chunk_text;
  RETURN_IF_ERROR(json::decodeField(doc, "chunk", chunk_text));
  if (!chunk_text.empty()) {
    ASSIGN_OR_RETURN(r.chunk, platform::base64Decode(chunk_text));
  }
  return r;
}

void reply(http::responseWriter& w, int status, const json::value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  // The body is buffered by the writer and sent after the handler returns.
  (void)w.write(json::encodeLine(v));
}

void failure(http::responseWriter& w, std::string_view text) {
  json::value body;
  body["success"] = false;
  body["error"]["code"] = std::string(text);
  reply(w, 400, body);
}

bool label(std::string_view text) {
  if (text.size() > 240) return false;
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  return !platform::trimSpace(text).empty();
}

void handle(core::service& s, http::request& r, http::responseWriter& w) {
  if (r.method != "POST") {
    w.writeHeader(405);
    return;
  }
  auto body = http::readBody(r, kMaxRequestBytes);
  if (!body) {
    failure(w, "request too large");
    return;
  }
  signedRequest in;
  in.body = std::move(*body);
  in.key = r.header.get(kKeyHeader);
  in.signature = r.header.get(kSignatureHeader);
  handleSigned(s, in, w);
}

void handleSigned(core::service& s, const signedRequest& in, http::responseWriter& w) {
  if (in.body.size() > kMaxRequestBytes) return failure(w, "request too large");
  auto decoded = decodeRequest(in.body);
  if (!decoded || decoded->node_id != s.cfg.node_id || decoded->nonce.size() < 24 ||
      decoded->nonce.size() > 128) {
    return failure(w, kInvalidRequest);
  }
  request& req = *decoded;
  auto until = validUntil(req, platform::now());
  if (!until) return failure(w, kInvalidRequest);
  auto key = verifiedKey(in);
  if (!key) return failure(w, kInvalidProof);
  if (!bindRelayChunk(in, req)) return failure(w, kInvalidChunk);

  // The signature check and the body read happened before the lock, so a flood of bad requests
  // does not hold up valid ones. From here to the reply the service lock is held.
  platform::mutexGuard lock(s.mu);
  int64_t now = platform::now();
  if (s.fatal) return failure(w, "identity state unavailable; restart after repairing storage");

  bool chunk_write = req.op == kUploadWrite;
  auto& store = chunk_write ? s.chunk_nonces : s.st.nonces;
  if (auto fresh = remember(store, core::digest(*key + ":" + req.nonce), *until + 30, now);
      !fresh) {
    return failure(w, fresh.error().text());
  }
  // Chunk writes skip the state write: their replay store lives in memory.
  if (!chunk_write && !s.save()) return failure(w, "identity storage unavailable");

  auto result = dispatch(s, *key, req);
  if (auto saved = s.saveUploads(); !saved) return failure(w, saved.error().text());

  now = platform::now();
  if (!result) {
    json::value body;
    body["success"] = false;
    body["error"]["code"] = result.error().text();
    addContentFields(s, *key, body, now);
    return reply(w, 400, body);
  }

  int64_t session_expires_at = 0;
  if (auto [member, dev] = core::findDeviceByKey(s.st, *key); member && member->isActive()) {
    core::refreshBrowserSession(*dev, now);
    if (dev->platform == "browser") session_expires_at = dev->expires_at;
  }
  if (!s.save()) return failure(w, "identity storage unavailable");
  json::value body;
  body["success"] = true;
  body["data"] = std::move(*result);
  body["session_expires_at"] = session_expires_at;
  addContentFields(s, *key, body, now);
  reply(w, 200, body);
}

}  // namespace protocol
