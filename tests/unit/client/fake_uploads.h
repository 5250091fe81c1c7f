/*
 * Turns each POST body into one change on in-memory maps: post() applies the network faults,
 * parses the JSON and hands operation, values and decoded chunk to handle(). An upload starts as a
 * record in uploads, grows by writes placed exactly at its current end, is accepted at its full
 * size and then goes through finish(), which stores it, leaves it staged or marks it failed. A
 * retired upload lives on only as a receipt. All state sits in the fake and none in the
 * connection, so a test can cut the network, connect again and find what was applied before.
 */
#pragma once

// The service's side of uploads for the client's tests, in memory: "upload_begin",
// "upload_write", "upload_complete", "upload_abort", "upload_status", "folder_create" with its
// operation receipts, "backups.commit" and "drive_open", as the protocol describes them, with the
// catalog's commit at completion (or deferred, or failed), retirement behind commit receipts, and
// faults to inject. Single-threaded.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/connection.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/json.h"

namespace client::testing {

class fakeUploads {
 public:
  // The length of bytes is the next offset a write must use. accepted means that all size bytes
  // have arrived, complete that finish() has stored them, and a non-empty failed is final for this
  // record. Tests fill it by position, so the order of the fields matters.
  struct record {
    std::string token, area, target;
    int64_t size = 0;
    std::string bytes;
    bool accepted = false, complete = false;
    std::string failed;
  };

  // What the service does with an accepted upload that is not a deferred backup.
  enum class commitMode { kAtOnce, kLater };
  // With kLater, finish() stores nothing and answers "staged"; such an upload is committed only by
  // a further upload_complete once this is back at kAtOnce.
  commitMode commit = commitMode::kAtOnce;
  bool retire_at_once = false;      // a committed record goes at once; its receipt stays
  int64_t chunk_size = 1000;        // advertised by upload_begin
  // Matched by target path alone, without the area, and only at commit, so the bytes are all taken
  // before the refusal.
  std::set<std::string> conflicts;  // targets whose commit fails for good
  std::map<std::string, std::string> refused_folders;  // name: the refusal of folder_create

  // Faults. `answers_left` requests are answered, then the network is down (nothing more is
  // applied); -1 never. `lose_reply` is applied, then answered as a broken connection.
  int answers_left = -1;
  // Only requests of this op are counted, starting at 1: {"upload_write", 4} answers three writes,
  // applies the fourth and drops its reply. It fires once, as post() then clears op.
  struct lostReply {
    std::string op;
    int nth = 0;  // the nth request of `op` from now
  } lose_reply;
  int queue_full = 0;             // the next begins refused with "upload queue is full"
  std::string refuse_everything;  // every operation refused with this text

  // What was asked, "op detail" in order, and what the drive holds.
  std::vector<std::string> calls;
  std::set<std::string> folders = {"files:/", "backups:/"};
  int folder_changes = 0;
  std::map<std::string, std::string> stored;  // "area:path": bytes committed
  std::map<std::string, record> uploads;
  // Each holds the reply made at completion, so a repeated write or complete gets the same answer
  // after the record is gone.
  std::map<std::string, platform::json::value> receipts;  // of committed, retired uploads

  // The bytes at `area:path`, committed or staged.
  std::string content(const std::string& key) const {
    if (auto it = stored.find(key); it != stored.end()) return it->second;
    for (const auto& [id, u] : uploads) {
      if (u.area + ":" + u.target == key && u.accepted) return u.bytes;
    }
    return "<none>";
  }
  // Matches by prefix, so "upload_" counts all upload operations together. Requests stopped by the
  // network or by refuse_everything are not in calls.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  platform::result<platform::http::response> post(std::string_view body);

 private:
  platform::result<platform::json::value> handle(const std::string& op,
                                                 std::map<std::string, std::string>& v,
                                                 const std::string& chunk);
  platform::result<platform::json::value> finish(const std::string& id, bool defer);
  platform::json::value completion(const std::string& id, const record& u);

  int next_id_ = 0;
  std::map<std::string, platform::json::value> folder_receipts_;  // operation ID: reply
};

// A connection to a fakeUploads that outlives the connection (a command opens its own).
class fakeUploadsConnection : public connection {
 public:
  explicit fakeUploadsConnection(fakeUploads& f) : f_(f) {}
  platform::result<platform::http::response> post(std::string_view,
                                                  const platform::http::headerMap&,
                                                  std::string_view body) override {
    return f_.post(body);
  }

 private:
  // Held by reference, so the fake must outlive the connection.
  fakeUploads& f_;
};

inline platform::result<platform::http::response> fakeUploads::post(std::string_view body) {
  namespace json = platform::json;
  // Checked before parsing, so a request on a dead network leaves no trace. The counter stays at 0
  // until the test sets it again.
  if (answers_left == 0) return platform::fail("dial tcp 127.0.0.1:1: connection refused");
  if (answers_left > 0) --answers_left;
  auto doc = json::parse(body);
  if (!doc) return platform::fail("bad request body");
  std::string op = doc->find("op")->asString();
  std::map<std::string, std::string> values;
  if (const json::value* vs = doc->find("values"); vs != nullptr && vs->isObject()) {
    for (const auto& [k, v] : vs->asObject()) values[k] = v.asString();
  }
  std::string chunk;
  if (const json::value* c = doc->find("chunk"); c != nullptr) {
    chunk = *platform::base64Decode(c->asString());
  }
  auto answer = refuse_everything.empty()
                    ? handle(op, values, chunk)
                    : platform::result<json::value>(platform::fail(refuse_everything));
  // This comes after handle(), so the change has been made and only the reply is lost; moved
  // above, it would be the same fault as a dead network.
  if (!lose_reply.op.empty() && lose_reply.op == op && --lose_reply.nth == 0) {
    lose_reply.op.clear();
    return platform::fail("read: connection reset by peer");
  }
  json::value reply;
  reply["success"] = answer.has_value();
  if (answer) {
    reply["data"] = *answer;
  } else {
    reply["error"]["code"] = answer.error().text();
  }
  return platform::http::response{answer ? 200 : 400, {}, json::encodeLine(reply)};
}

// next_offset is the full size, which holds because finish() is reached only for accepted uploads.
// The state is read from the flags: complete first, then failed, otherwise staged.
inline platform::json::value fakeUploads::completion(const std::string& id, const record& u) {
  platform::json::value out;
  out["upload_id"] = id;
  out["storage_area"] = u.area;
  out["storage_state"] = u.complete ? "committed" : !u.failed.empty() ? "failed" : "staged";
  out["object"]["path"] = u.target;
  out["object"]["plaintext_size"] = u.size;
  if (!u.failed.empty()) out["object"]["storage_error"] = u.failed;
  out["next_offset"] = u.size;
  return out;
}

// Asking again is harmless: a failed upload repeats its refusal and a complete one its answer,
// without storing twice. The upload must be in uploads, as at() throws otherwise.
inline platform::result<platform::json::value> fakeUploads::finish(const std::string& id,
                                                                   bool defer) {
  record& u = uploads.at(id);
  if (!u.failed.empty()) return platform::fail(u.failed);
  if ((u.area == "backups" && defer) || commit == commitMode::kLater || u.complete) {
    return completion(id, u);
  }
  if (conflicts.contains(u.target)) {
    u.failed = "upload conflict: a different file already uses this name";
    return platform::fail(u.failed);
  }
  u.complete = true;
  stored[u.area + ":" + u.target] = u.bytes;
  platform::json::value out = completion(id, u);
  // The reply is built before the erase because u refers into uploads and dangles afterwards.
  if (retire_at_once) {
    receipts[id] = out;
    uploads.erase(id);
  }
  return out;
}

inline platform::result<platform::json::value> fakeUploads::handle(
    const std::string& op, std::map<std::string, std::string>& v, const std::string& chunk) {
  using platform::fail;
  namespace json = platform::json;
  // Reading v with [] yields an empty string for a value that was not sent, so absent and empty
  // are the same here and below.
  std::string area = v["storage_area"].empty() ? "files" : v["storage_area"];
  auto join = [](const std::string& folder, const std::string& name) {
    return (folder == "/" ? "/" : folder + "/") + name;
  };
  if (op == "drive_open") {
    calls.push_back(op);
    return json::value(json::object{});
  }
  if (op == "folder_create") {
    std::string path = join(v["parent_path"], v["name"]);
    calls.push_back(op + " " + path + " " + v["operation_id"]);
    // The receipt is looked up before any refusal or change, so a repeated operation ID gets its
    // first reply and makes nothing. A refusal leaves no receipt, and the same ID may succeed
    // later.
    if (auto done = folder_receipts_.find(v["operation_id"]); done != folder_receipts_.end()) {
      return done->second;
    }
    if (auto refused = refused_folders.find(v["name"]); refused != refused_folders.end()) {
      return fail(refused->second);
    }
    // Walks up and adds missing parents: "/a/b" gives "/a/b", then "/a", then stops at "/". The
    // minimum length of 1 keeps the slash when the last one is at position 0. Only new folders
    // count as changes.
    for (std::string at = path; at != "/"; at = at.substr(0, std::max<size_t>(1, at.rfind('/')))) {
      if (folders.insert(area + ":" + at).second) ++folder_changes;
    }
    json::value out;
    out["object"]["path"] = path;
    folder_receipts_[v["operation_id"]] = out;
    return out;
  }
  if (op == "backups.commit") {
    calls.push_back(op);
    // Only counts the accepted backups; nothing is committed or removed, so they stay staged.
    int64_t files = 0, bytes = 0;
    for (const auto& [id, u] : uploads) {
      if (u.area == "backups" && u.accepted && u.failed.empty()) {
        files++;
        bytes += u.size;
      }
    }
    json::value out;
    out["requested"] = files > 0;
    out["queued_files"] = files;
    out["queued_bytes"] = bytes;
    return out;
  }
  if (op == "upload_begin") {
    std::string target = join(v["parent_path"], v["name"]);
    int64_t size = std::stoll(v["size"]);
    calls.push_back(op + " " + target);
    // Refused after the call is logged, so calls shows each try.
    if (queue_full > 0) {
      --queue_full;
      return fail("upload queue is full");
    }
    if (area == "files" && !folders.contains("files:" + v["parent_path"])) {
      return fail("upload destination folder not found");
    }
    std::string id;
    // The same token, area, target and size find the unfinished upload, and next_offset then tells
    // the client where to go on. Complete and failed records do not match, so a new one is made
    // for them.
    for (const auto& [key, u] : uploads) {
      if (u.token == v["upload_token"] && u.area == area && u.target == target && u.size == size &&
          !u.complete && u.failed.empty()) {
        id = key;
      }
    }
    if (id.empty()) {
      id = "upload-" + std::to_string(++next_id_);
      record fresh;
      fresh.token = v["upload_token"];
      fresh.area = area;
      fresh.target = target;
      fresh.size = size;
      uploads[id] = std::move(fresh);
    }
    json::value out;
    out["upload_id"] = id;
    out["next_offset"] = static_cast<int64_t>(uploads[id].bytes.size());
    out["chunk_size"] = chunk_size;
    out["storage_area"] = area;
    return out;
  }
  const std::string& id = v["upload_id"];
  calls.push_back(op + " " + id);
  auto it = uploads.find(id);
  if (it == uploads.end()) {
    auto receipt = receipts.find(id);
    // A retired upload answers everything but an abort, since its bytes are already stored.
    if (receipt == receipts.end() || op == "upload_abort") {
      return fail("upload expired or belongs to another device");
    }
    if (op == "upload_status") {
      json::value out;
      out["upload_id"] = id;
      out["next_offset"] = receipt->second.find("next_offset")->toInt64().value_or(0);
      // completion() put the full size in next_offset, so it serves as the size as well.
      out["size"] = receipt->second.find("next_offset")->toInt64().value_or(0);
      return out;
    }
    return receipt->second;
  }
  record& u = it->second;
  if (op == "upload_status") {
    json::value out;
    out["upload_id"] = id;
    out["next_offset"] = static_cast<int64_t>(u.bytes.size());
    out["size"] = u.size;
    return out;
  }
  if (op == "upload_abort") {
    // An accepted upload is beyond the device's reach and stays; an unfinished or failed one is
    // dropped.
    bool kept = u.accepted && u.failed.empty();
    if (!kept) uploads.erase(it);
    json::value out;
    out["upload_id"] = id;
    out["state"] = kept ? "staged" : "aborted";
    return out;
  }
  if (op == "upload_write") {
    int64_t offset = std::stoll(v["offset"]);
    // With size 2500 and offset 2000, a chunk of 500 fits and one of 501 is refused. Empty chunks
    // are refused too, so an empty file can be accepted only through upload_complete.
    if (u.accepted || offset != static_cast<int64_t>(u.bytes.size()) || chunk.empty() ||
        u.size - offset < static_cast<int64_t>(chunk.size())) {
      return fail("invalid upload offset or size");
    }
    u.bytes += chunk;
    json::value out;
    out["upload_id"] = id;
    out["next_offset"] = static_cast<int64_t>(u.bytes.size());
    if (v["finish_upload"] == "1" && static_cast<int64_t>(u.bytes.size()) == u.size) {
      u.accepted = true;
      // finish() may retire the record, so u must not be used after this call; id is still valid
      // because it refers into v.
      auto finished = finish(id, v["defer_conversion"] == "1");
      if (!finished) return finished;
      for (const auto& [k, member] : finished->asObject()) out[k] = member;
    }
    return out;
  }
  if (op == "upload_complete") {
    if (!u.accepted) {
      if (static_cast<int64_t>(u.bytes.size()) != u.size) return fail("incomplete upload");
      u.accepted = true;
    }
    return finish(id, v["defer_conversion"] == "1");
  }
  return fail("unsupported staged upload operation");
}

}  // namespace client::testing
