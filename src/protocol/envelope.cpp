#include "protocol/envelope.h"

#include <set>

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
constexpr std::string_view kNodeBusy = "node busy; retry shortly";

// Operations that change nothing outside the state (no node call, no released lock): their nonce
// and their change reach the disk in the one save made before the reply. A crash before that save
// loses both, and nothing was answered. The other operations save the nonce before they run.
const std::set<std::string, std::less<>> kStateOnlyOps = {
    "identity.get",   "content.state",   "profile_get",           "backups.resume",
    "backups.commit", "devices.list",    "devices.set_sync_root", "household.members",
    "devices.invite", "household.invite"};

// What a request answers, decided under the service lock and sent once the changes it made are on
// disk.
struct outcome {
  int status = 400;
  json::value body;
  uint64_t ticket = 0;  // the change to wait for; 0 when there is none
};

outcome envelopeFailure(std::string_view text) {
  outcome out;
  out.body["success"] = false;
  out.body["error"]["code"] = std::string(text);
  return out;
}

// The host part of "host:port" or "[v6-host]:port"; the text itself when it has no port.
std::string hostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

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

// Removes expired entries, then records `key` until `until`. Fails on a replay or a store holding
// more than `limit` entries.
platform::status remember(core::replayStore& store, const std::string& key, int64_t until,
                          int64_t now, size_t limit) {
  store.purgeBefore(now);
  if (store.contains(key)) return fail("request already used");
  if (store.size() > limit) return fail(std::string(kNodeBusy));
  store.insert(key, until);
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
  // Decoded from the document's own text: a chunk's is megabytes long.
  if (const json::value* chunk = doc.find("chunk"); chunk != nullptr && !chunk->isNull()) {
    if (!chunk->isString()) return fail("chunk must be a text");
    if (!chunk->asString().empty()) {
      ASSIGN_OR_RETURN(r.chunk, platform::base64Decode(chunk->asString()));
    }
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
  in.remote_address = r.remote_address;
  handleSigned(s, in, w);
}

namespace {

// Every step from the service lock to the reply's content: fatal flag, replay, the early save of
// the nonce, the operation and the upload file.
outcome runLocked(core::service& s, const std::string& key, request& req, int64_t until,
                  const std::string& remote_address) EXCLUDES(s.mu) {
  platform::mutexGuard lock(s.mu);
  int64_t now = platform::now();
  if (s.fatal)
    return envelopeFailure("identity state unavailable; restart after repairing storage");

  std::string nonce_key = core::digest(key + ":" + req.nonce);
  bool enrolled = core::findUsableDevice(s.st, key, now).member != nullptr;
  bool chunk_write = req.op == kUploadWrite;
  if (enrolled) {
    auto& store = chunk_write ? s.chunk_nonces : s.st.nonces;
    if (s.stranger_nonces.contains(nonce_key)) return envelopeFailure("request already used");
    if (auto fresh = remember(store, nonce_key, until + 30, now, kMaxReplayEntries); !fresh) {
      return envelopeFailure(fresh.error().text());
    }
  } else {
    // Anyone can make a key, so requests of keys that are not enrolled (enrollment, or refusals)
    // have a small replay store of their own, in memory, and a budget per client address: they
    // never fill the household's store nor cause a write of the state.
    // Requests without an address (relayed by the node, which bounds its own concurrency) are
    // bounded by the store alone.
    if (!remote_address.empty() && !s.stranger_rate.allow(hostOf(remote_address), now)) {
      return envelopeFailure(kNodeBusy);
    }
    if (s.st.nonces.contains(nonce_key) || s.chunk_nonces.contains(nonce_key)) {
      return envelopeFailure("request already used");
    }
    if (auto fresh =
            remember(s.stranger_nonces, nonce_key, until + 30, now, kMaxStrangerReplayEntries);
        !fresh) {
      return envelopeFailure(fresh.error().text());
    }
  }
  bool state_only = enrolled && kStateOnlyOps.contains(req.op);
  // Chunk writes skip the state write: their replay store lives in memory.
  if (enrolled && !chunk_write && !state_only && !s.save()) {
    return envelopeFailure("identity storage unavailable");
  }

  if (state_only) s.beginDeferredSaves();
  auto result = dispatch(s, key, req);
  if (state_only) s.endDeferredSaves();
  if (auto saved = s.saveUploads(); !saved) return envelopeFailure(saved.error().text());
  // An enrollment that succeeded keeps its nonce with the household's, so that it is refused
  // after a restart too.
  if (!enrolled && result) s.st.nonces.insert(nonce_key, until + 30);

  now = platform::now();
  outcome out;
  if (!result) {
    out.body["success"] = false;
    out.body["error"]["code"] = result.error().text();
    addContentFields(s, key, out.body, now);
    // The refusal of an enrolled device is answered once its nonce is on disk.
    if (enrolled && !chunk_write) out.ticket = s.noteChange();
    return out;
  }

  int64_t session_expires_at = 0;
  if (auto [member, dev] = core::findDeviceByKey(s.st, key); member && member->isActive()) {
    core::refreshBrowserSession(*dev, now);
    if (dev->platform == "browser") session_expires_at = dev->expires_at;
  }
  out.status = 200;
  out.body["success"] = true;
  out.body["data"] = std::move(*result);
  out.body["session_expires_at"] = session_expires_at;
  addContentFields(s, key, out.body, now);
  out.ticket = s.noteChange();
  return out;
}

}  // namespace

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
  // does not hold up valid ones. The reply waits, without the lock, until its change is on disk;
  // one save serves every request that changed the state while the previous one was flushed.
  outcome out = runLocked(s, *key, req, *until, in.remote_address);
  if (out.ticket != 0 && !s.commit(out.ticket)) {
    return failure(w, "identity storage unavailable");
  }
  reply(w, out.status, out.body);
}

}  // namespace protocol
