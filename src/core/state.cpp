/*
 * Turns the identity state into JSON text and back, and keeps the stores that make repeated saves
 * cheap. decodeState parses and checks a whole document; encodeState writes one in a single pass.
 * stateEncoder produces the same layout piece by piece: encode compares the state with the
 * records, group versions and event serials it kept, marks the touched textBlocks stale, renders
 * those again and lists the pieces to write. replayStore and auditTrail draw a fresh version or
 * serial for their changes, which is how the encoder notices them. Field names and their order
 * must therefore agree between the decoders, the write functions and stateEncoder::collect.
 */
#include "core/state.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <limits>
#include <optional>

#include "core/paths.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace core {

using platform::fail;
using platform::result;
using platform::status;
namespace json = platform::json;

namespace {

constexpr std::string_view kInvalidState =
    "invalid identity state; restore protected state before starting";
// The largest single file an upload share may accept: 2^31 bytes.
constexpr int64_t kMaxUploadShareFileBytes = int64_t{1} << 31;

// ----- decoding --------------------------------------------------------------------------------

status decodeStrings(const json::value& obj, std::string_view key, std::vector<std::string>& out) {
  // An absent or null key leaves `out` as it was, while an array replaces it entirely. A null item
  // is refused like any other item that is not a string, and items read before it stay in `out`,
  // so callers must drop the record on failure.
  const json::value* v = obj.find(key);
  if (v == nullptr || v->isNull()) return platform::ok();
  if (!v->isArray()) return fail("json: cannot unmarshal into field " + std::string(key));
  out.clear();
  for (const auto& item : v->asArray()) {
    if (!item.isString()) return fail("json: cannot unmarshal into field " + std::string(key));
    out.push_back(item.asString());
  }
  return platform::ok();
}

// Stops at the first field that fails, leaving `d` half filled; decodeUser stores the device only
// after success. A field added here also needs a line in writeDevice, or it is lost at the next
// save.
status decodeDevice(const json::value& v, device& d) {
  RETURN_IF_ERROR(json::decodeField(v, "photo_backup_epoch", d.photo_backup_epoch));
  RETURN_IF_ERROR(json::decodeField(v, "backup_resume_generation", d.backup_resume_generation));
  RETURN_IF_ERROR(json::decodeField(v, "expires_at", d.expires_at));
  RETURN_IF_ERROR(json::decodeField(v, "id", d.id));
  RETURN_IF_ERROR(json::decodeField(v, "public_key", d.public_key));
  RETURN_IF_ERROR(json::decodeField(v, "label", d.label));
  RETURN_IF_ERROR(json::decodeField(v, "platform", d.platform));
  RETURN_IF_ERROR(json::decodeField(v, "manage_devices", d.manage_devices));
  RETURN_IF_ERROR(json::decodeField(v, "state", d.state));
  RETURN_IF_ERROR(json::decodeField(v, "added_at", d.added_at));
  RETURN_IF_ERROR(json::decodeField(v, "last_seen", d.last_seen));
  RETURN_IF_ERROR(json::decodeField(v, "revoked_at", d.revoked_at));
  RETURN_IF_ERROR(json::decodeField(v, "sync_root", d.sync_root));
  RETURN_IF_ERROR(json::decodeField(v, "backup_mid", d.backup_mid));
  return decodeStrings(v, "backup_versions", d.backup_versions);
}

// Decodes a member. `complete` turns false when "devices" is absent or null or holds a null
// entry: such a member fails validation rather than decoding.
status decodeUser(const json::value& v, user& u, bool& complete) {
  RETURN_IF_ERROR(json::decodeField(v, "review", u.review));
  RETURN_IF_ERROR(json::decodeField(v, "catalog_mid", u.catalog_mid));
  RETURN_IF_ERROR(json::decodeField(v, "content_generation", u.content_generation));
  RETURN_IF_ERROR(json::decodeField(v, "content_reset_mode", u.content_reset_mode));
  RETURN_IF_ERROR(json::decodeField(v, "content_reset_at", u.content_reset_at));
  RETURN_IF_ERROR(json::decodeField(v, "user_id", u.id));
  RETURN_IF_ERROR(json::decodeField(v, "display_name", u.display_name));
  RETURN_IF_ERROR(json::decodeField(v, "bio", u.bio));
  RETURN_IF_ERROR(json::decodeField(v, "avatar_cid", u.avatar_cid));
  RETURN_IF_ERROR(json::decodeField(v, "avatar_media_type", u.avatar_media_type));
  RETURN_IF_ERROR(json::decodeField(v, "authority_uid", u.authority_uid));
  RETURN_IF_ERROR(json::decodeField(v, "backup_mid", u.backup_mid));
  RETURN_IF_ERROR(json::decodeField(v, "root_mid", u.root_mid));
  RETURN_IF_ERROR(decodeStrings(v, "retired_backup_mids", u.retired_backup_mids));
  RETURN_IF_ERROR(json::decodeField(v, "drive_mid", u.drive_mid));
  RETURN_IF_ERROR(json::decodeField(v, "identity_mid", u.identity_mid));
  RETURN_IF_ERROR(json::decodeField(v, "administrator", u.admin));
  RETURN_IF_ERROR(json::decodeField(v, "state", u.state));
  RETURN_IF_ERROR(json::decodeField(v, "revision", u.revision));
  const json::value* devices = v.find("devices");
  // Absent and null devices both give `complete` false and still succeed, whereas another type,
  // such as an array, is a decoding error. decodeState reports the two cases with different
  // messages.
  complete = devices != nullptr && devices->isObject();
  if (devices != nullptr && !devices->isNull() && !devices->isObject()) {
    return fail("json: cannot unmarshal into field devices");
  }
  if (!complete) return platform::ok();
  for (const auto& [id, dv] : devices->asObject()) {
    if (dv.isNull()) {
      complete = false;
      // The loop goes on after a null entry so that a malformed one further on is still found.
      // With {"a": null, "b": 5} the result is the decoding error for b, not just an incomplete
      // member.
      continue;
    }
    if (!dv.isObject()) return fail("json: cannot unmarshal into field devices");
    device d;
    RETURN_IF_ERROR(decodeDevice(dv, d));
    u.devices[id] = std::move(d);
  }
  return platform::ok();
}

status decodeInvitation(const json::value& v, invitation& i) {
  RETURN_IF_ERROR(json::decodeField(v, "review", i.review));
  RETURN_IF_ERROR(json::decodeField(v, "id", i.id));
  RETURN_IF_ERROR(json::decodeField(v, "kind", i.kind));
  RETURN_IF_ERROR(json::decodeField(v, "secret_hash", i.secret_hash));
  RETURN_IF_ERROR(json::decodeField(v, "user_id", i.user_id));
  RETURN_IF_ERROR(json::decodeField(v, "issuer", i.issuer));
  RETURN_IF_ERROR(json::decodeField(v, "expires", i.expires));
  RETURN_IF_ERROR(json::decodeField(v, "public_key", i.public_key));
  RETURN_IF_ERROR(json::decodeField(v, "label", i.label));
  RETURN_IF_ERROR(json::decodeField(v, "platform", i.platform));
  RETURN_IF_ERROR(json::decodeField(v, "device_id", i.device_id));
  return json::decodeField(v, "state", i.state);
}

status decodeEvent(const json::value& v, event& e) {
  RETURN_IF_ERROR(json::decodeField(v, "at", e.at));
  RETURN_IF_ERROR(json::decodeField(v, "actor", e.actor));
  RETURN_IF_ERROR(json::decodeField(v, "target", e.target));
  return json::decodeField(v, "action", e.action);
}

// Reads the fields without judging them; validateShare does that once the members are known,
// because it must look up the share's user.
status decodeShare(const json::value& v, managedShare& s) {
  RETURN_IF_ERROR(json::decodeField(v, "token", s.token));
  RETURN_IF_ERROR(json::decodeField(v, "user_id", s.user_id));
  RETURN_IF_ERROR(json::decodeField(v, "storage_area", s.area));
  RETURN_IF_ERROR(json::decodeField(v, "path", s.path));
  RETURN_IF_ERROR(json::decodeField(v, "kind", s.kind));
  RETURN_IF_ERROR(json::decodeField(v, "created_at", s.created_at));
  RETURN_IF_ERROR(json::decodeField(v, "expires_at", s.expires_at));
  RETURN_IF_ERROR(json::decodeField(v, "max_viewers", s.max_viewers));
  RETURN_IF_ERROR(json::decodeField(v, "password_hash", s.password_hash));
  if (const json::value* viewers = v.find("viewers"); viewers != nullptr && !viewers->isNull()) {
    if (!viewers->isObject()) return fail("json: cannot unmarshal into field viewers");
    for (const auto& [k, flag] : viewers->asObject()) {
      if (!flag.isBool() && !flag.isNull())
        return fail("json: cannot unmarshal into field viewers");
      // A null flag keeps the viewer's key with the value false, and the isBool test keeps asBool
      // from being called on a null.
      s.viewers[k] = flag.isBool() && flag.asBool();
    }
  }
  RETURN_IF_ERROR(json::decodeField(v, "mid", s.mid));
  RETURN_IF_ERROR(json::decodeField(v, "version", s.version));
  RETURN_IF_ERROR(json::decodeField(v, "cid", s.cid));
  RETURN_IF_ERROR(json::decodeField(v, "revoked", s.revoked));
  RETURN_IF_ERROR(json::decodeField(v, "max_bytes", s.max_bytes));
  return json::decodeField(v, "uploads", s.uploads);
}

// The keys of these records are capitalised in the file, unlike those of the other records, and
// must match writeLinkUpload letter for letter.
status decodeLinkUpload(const json::value& v, linkUpload& u) {
  RETURN_IF_ERROR(json::decodeField(v, "Token", u.token));
  RETURN_IF_ERROR(json::decodeField(v, "Viewer", u.viewer));
  RETURN_IF_ERROR(json::decodeField(v, "Name", u.name));
  RETURN_IF_ERROR(json::decodeField(v, "Size", u.size));
  RETURN_IF_ERROR(json::decodeField(v, "Offset", u.offset));
  RETURN_IF_ERROR(json::decodeField(v, "Handle", u.handle));
  RETURN_IF_ERROR(json::decodeField(v, "Scratch", u.scratch));
  return json::decodeField(v, "Expires", u.expires);
}

status decodeDelivery(const json::value& v, heldDelivery& d) {
  RETURN_IF_ERROR(json::decodeField(v, "user_id", d.user_id));
  RETURN_IF_ERROR(json::decodeField(v, "path", d.path));
  return json::decodeField(v, "arrived_at", d.arrived_at);
}

// Decodes the object member `key` entry by entry. Null entries are refused: a missing record
// could not be used by anything that finds it.
template <class T, class Fn>
status decodeRecords(const json::value& doc, std::string_view key, std::map<std::string, T>& out,
                     Fn decode) {
  // An absent or null key succeeds and adds nothing to `out`. On failure the records decoded so
  // far remain in `out`, which does no harm because decodeState then discards the whole state.
  const json::value* v = doc.find(key);
  if (v == nullptr || v->isNull()) return platform::ok();
  if (!v->isObject()) return fail("json: cannot unmarshal into field " + std::string(key));
  for (const auto& [k, entry] : v->asObject()) {
    if (!entry.isObject()) return fail("json: null record in field " + std::string(key));
    // Each entry is decoded into a fresh record, so a field missing from one entry cannot inherit
    // the value of the entry before it.
    T record;
    RETURN_IF_ERROR(decode(entry, record));
    out[k] = std::move(record);
  }
  return platform::ok();
}

// ----- validation ------------------------------------------------------------------------------

status validateShare(const state& st, const std::string& key, const managedShare& s) {
  // The map key must repeat the record's own token, since the two are stored separately in the
  // file. The user lookup requires `st.users` to be filled already, so decodeState calls this
  // last. Revoked and expired shares go through the same checks.
  if (key != s.token || !isValidToken(s.token) || !st.users.contains(s.user_id)) {
    return fail("invalid share state");
  }
  if (!s.area.empty() && s.area != kFilesArea && s.area != kBackupsArea) {
    return fail("invalid share storage area");
  }
  bool viewers_ok = s.max_viewers >= 1 && s.max_viewers <= 10000;
  // Two rule sets follow. File and folder shares may go without a password hash or a cid, but a
  // cid needs a mid beside it. An unknown kind also takes this branch and ends as "invalid share
  // settings", provided its path passes.
  if (s.kind != "upload") {
    if (!isObjectPath(s.path)) return fail("invalid share path");
    bool ok = (s.kind == "file" || s.kind == "folder") && viewers_ok &&
              (s.password_hash.empty() || isDigestText(s.password_hash)) &&
              (s.cid.empty() || (validSharedCID(s.cid) && !s.mid.empty()));
    if (!ok) return fail("invalid share settings");
    return platform::ok();
  }
  // Upload shares are stricter: the path must be a directory in the files area (an empty area is
  // not enough here), the password hash gets no exemption for being empty, and no cid may be set.
  // max_bytes runs from 1 to 2147483648, both included.
  if (!isDirectoryPath(s.path) || s.area != kFilesArea) return fail("invalid share path");
  if (!viewers_ok || !isDigestText(s.password_hash) || s.max_bytes < 1 ||
      s.max_bytes > kMaxUploadShareFileBytes || !s.cid.empty() || s.uploads < 0) {
    return fail("invalid share settings");
  }
  return platform::ok();
}

// ----- encoding --------------------------------------------------------------------------------

void writeStrings(json::writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// Fields that are empty or false are left out, and the decoder then keeps the record's defaults
// for them. The order of the lines is part of the file's text: moving one changes the encoding of
// an unchanged state, so the next start would see it as unwritten.
void writeInvitation(json::writer& w, const invitation& i) {
  w.beginObject();
  if (i.review) w.boolField("review", true);
  w.stringField("id", i.id);
  w.stringField("kind", i.kind);
  w.stringField("secret_hash", i.secret_hash);
  if (!i.user_id.empty()) w.stringField("user_id", i.user_id);
  if (!i.issuer.empty()) w.stringField("issuer", i.issuer);
  w.intField("expires", i.expires);
  if (!i.public_key.empty()) w.stringField("public_key", i.public_key);
  if (!i.label.empty()) w.stringField("label", i.label);
  if (!i.platform.empty()) w.stringField("platform", i.platform);
  if (!i.device_id.empty()) w.stringField("device_id", i.device_id);
  w.stringField("state", i.state);
  w.endObject();
}

void writeShare(json::writer& w, const managedShare& s) {
  w.beginObject();
  w.stringField("token", s.token);
  w.stringField("user_id", s.user_id);
  w.stringField("storage_area", s.area);
  w.stringField("path", s.path);
  w.stringField("kind", s.kind);
  w.stringField("created_at", s.created_at);
  w.stringField("expires_at", s.expires_at);
  w.intField("max_viewers", s.max_viewers);
  if (!s.password_hash.empty()) w.stringField("password_hash", s.password_hash);
  // The object is left out when there are no viewers, but a viewer whose flag is false is still
  // written, so its key survives a reload.
  if (!s.viewers.empty()) {
    w.key("viewers");
    w.beginObject();
    for (const auto& [k, flag] : s.viewers) w.boolField(k, flag);
    w.endObject();
  }
  if (!s.mid.empty()) w.stringField("mid", s.mid);
  if (!s.version.empty()) w.stringField("version", s.version);
  if (!s.cid.empty()) w.stringField("cid", s.cid);
  if (s.revoked) w.boolField("revoked", true);
  if (s.max_bytes != 0) w.intField("max_bytes", s.max_bytes);
  if (s.uploads != 0) w.intField("uploads", s.uploads);
  w.endObject();
}

void writeLinkUpload(json::writer& w, const linkUpload& u) {
  w.beginObject();
  w.stringField("Token", u.token);
  w.stringField("Viewer", u.viewer);
  w.stringField("Name", u.name);
  w.intField("Size", u.size);
  w.intField("Offset", u.offset);
  w.stringField("Handle", u.handle);
  w.stringField("Scratch", u.scratch);
  w.intField("Expires", u.expires);
  w.endObject();
}

void writeDelivery(json::writer& w, const heldDelivery& d) {
  w.beginObject();
  w.stringField("user_id", d.user_id);
  w.stringField("path", d.path);
  w.intField("arrived_at", d.arrived_at);
  w.endObject();
}

void writeEvent(json::writer& w, const event& e) {
  w.beginObject();
  w.intField("at", e.at);
  w.stringField("actor", e.actor);
  w.stringField("target", e.target);
  w.stringField("action", e.action);
  w.endObject();
}

template <class T, class Fn>
void writeRecords(json::writer& w, std::string_view key, const std::map<std::string, T>& records,
                  Fn write) {
  // std::map iterates in ascending key order, so equal maps give equal text whatever order they
  // were filled in. An empty map is written as an empty object; callers that want the key left out
  // test for that first.
  w.key(key);
  w.beginObject();
  for (const auto& [k, record] : records) {
    w.key(k);
    write(w, record);
  }
  w.endObject();
}

}  // namespace

// Serves both full and incremental encoding through writeUser, so a device's text is the same in
// either. Zero and empty values are omitted just for the fields guarded by an if.
void writeDevice(json::writer& w, const device& d) {
  w.beginObject();
  if (!d.photo_backup_epoch.empty()) w.stringField("photo_backup_epoch", d.photo_backup_epoch);
  if (d.backup_resume_generation != 0) {
    w.uintField("backup_resume_generation", d.backup_resume_generation);
  }
  if (d.expires_at != 0) w.intField("expires_at", d.expires_at);
  w.stringField("id", d.id);
  w.stringField("public_key", d.public_key);
  w.stringField("label", d.label);
  w.stringField("platform", d.platform);
  w.boolField("manage_devices", d.manage_devices);
  w.stringField("state", d.state);
  w.intField("added_at", d.added_at);
  w.intField("last_seen", d.last_seen);
  if (d.revoked_at != 0) w.intField("revoked_at", d.revoked_at);
  if (!d.sync_root.empty()) w.stringField("sync_root", d.sync_root);
  if (!d.backup_mid.empty()) w.stringField("backup_mid", d.backup_mid);
  if (!d.backup_versions.empty()) writeStrings(w, "backup_versions", d.backup_versions);
  w.endObject();
}

void writeUser(json::writer& w, const user& u) {
  w.beginObject();
  if (u.review) w.boolField("review", true);
  if (!u.catalog_mid.empty()) w.stringField("catalog_mid", u.catalog_mid);
  if (u.content_generation != 0) w.uintField("content_generation", u.content_generation);
  if (!u.content_reset_mode.empty()) w.stringField("content_reset_mode", u.content_reset_mode);
  if (u.content_reset_at != 0) w.intField("content_reset_at", u.content_reset_at);
  w.stringField("user_id", u.id);
  w.stringField("display_name", u.display_name);
  w.stringField("bio", u.bio);
  if (!u.avatar_cid.empty()) w.stringField("avatar_cid", u.avatar_cid);
  if (!u.avatar_media_type.empty()) w.stringField("avatar_media_type", u.avatar_media_type);
  w.stringField("authority_uid", u.authority_uid);
  w.stringField("backup_mid", u.backup_mid);
  if (!u.root_mid.empty()) w.stringField("root_mid", u.root_mid);
  if (!u.retired_backup_mids.empty()) writeStrings(w, "retired_backup_mids", u.retired_backup_mids);
  w.stringField("drive_mid", u.drive_mid);
  w.stringField("identity_mid", u.identity_mid);
  w.boolField("administrator", u.admin);
  w.stringField("state", u.state);
  w.uintField("revision", u.revision);
  // Devices are nested in the member's text, so a change to one device, such as its last_seen,
  // makes the encoder render the whole member again.
  writeRecords(w, "devices", u.devices, writeDevice);
  w.endObject();
}

std::string encodeUser(const user& u) {
  // This writer is created without the indent flag, so the text differs in layout from the same
  // member inside the state file and the two cannot be compared byte for byte.
  json::writer w;
  writeUser(w, u);
  return w.take();
}

// Defines the layout that stateEncoder::collect rebuilds from pieces. A member added, moved or
// made optional here needs the same change in collect or headText, or the two encodings of one
// state drift apart.
std::string encodeState(const state& st) {
  json::writer w(/*indent=*/true);
  w.beginObject();
  if (!st.shares.empty()) writeRecords(w, "shares", st.shares.records(), writeShare);
  if (!st.link_uploads.empty()) {
    writeRecords(w, "link_uploads", st.link_uploads.records(), writeLinkUpload);
  }
  if (!st.deliveries.empty()) {
    writeRecords(w, "deliveries", st.deliveries.records(), writeDelivery);
  }
  // Unset hashes are written as null and a set but empty map as an empty object. decodeState
  // restores that difference, so a load followed by an encode does not alter the text.
  w.key("recovery_hashes");
  if (st.recovery_hashes) {
    w.beginObject();
    for (const auto& [k, v] : *st.recovery_hashes) w.stringField(k, v);
    w.endObject();
  } else {
    w.null();
  }
  w.intField("version", st.version);
  w.stringField("node_id", st.node_id);
  // Users, invitations and nonces are written even when empty, as objects and not as null, because
  // decodeState refuses a document in which one of them is null.
  writeRecords(w, "users", st.users, writeUser);
  writeRecords(w, "invitations", st.invitations, writeInvitation);
  w.key("nonces");
  w.beginObject();
  st.nonces.forEach([&](std::string_view k, int64_t v) { w.intField(k, v); });
  w.endObject();
  w.key("events");
  if (st.events.isNull()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& e : st.events) writeEvent(w, e);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// ----- incremental encoding ----------------------------------------------------------------------

namespace {

// Characters a key may hold to be written as it is, without escapes.
constexpr auto kPlainKeyCharacters = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; c++) {
    plain[static_cast<size_t>(c)] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                    (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == ':' ||
                                    c == '.';
  }
  return plain;
}();

bool isPlainKey(std::string_view key) {
  // An empty key counts as plain. The cast matters where char is signed: a byte of 0x80 or above
  // would otherwise become a negative index into the 256-entry table.
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return kPlainKeyCharacters[static_cast<unsigned char>(c)]; });
}

// One member of the "nonces" object as the indented writer puts it there, and its comma.
void appendNonceMember(std::string& out, std::string_view key, int64_t value) {
  // Four spaces of indentation match a member two levels deep in the indented form. The text is
  // composed by hand here, so a change to the writer's indentation must be repeated in these
  // constants.
  constexpr std::string_view kIndent = "\n    \"";
  constexpr std::string_view kColon = "\": ";
  constexpr size_t kMaxKey = 80;
  if (key.size() <= kMaxKey && isPlainKey(key)) {
    // The common case (a digest) composed in one go.
    char line[kIndent.size() + kMaxKey + kColon.size() + 21];
    char* at = std::copy(kIndent.begin(), kIndent.end(), line);
    at = std::copy(key.begin(), key.end(), at);
    at = std::copy(kColon.begin(), kColon.end(), at);
    // The end passed to to_chars is one short of the buffer's, which reserves the last byte for
    // the comma.
    at = std::to_chars(at, line + sizeof(line) - 1, value).ptr;
    *at++ = ',';
    out.append(line, at);
    return;
  }
  // Keys longer than 80 bytes, or holding a character outside the plain set, go through the writer
  // for quoting and escaping.
  json::writer w;
  w.string(key);
  out += "\n    ";
  out += w.text();
  out += ": ";
  char buffer[24];
  auto [end, err] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out.append(buffer, end);
  out += ',';
}

// The text of one member of an object that is itself a member of the root object (its line break,
// indentation, key and value), as the indented writer puts it there, and its comma.
template <class Fn>
std::string memberText(std::string_view key, Fn write) {
  // Opens two objects just to bring the writer to the right depth. `start` is taken after both, so
  // the substring begins with the member's own line break and the name "records" never reaches the
  // result.
  json::writer w(/*indent=*/true);
  w.beginObject();
  w.key("records");
  w.beginObject();
  size_t start = w.text().size();
  w.key(key);
  write(w);
  // The comma is stored with each text so that blocks can be joined without looking at their
  // neighbours; endList hides the one after the last element.
  return w.text().substr(start) + ',';
}

// The text of one element of the "events" list, as the indented writer puts it there, and its
// comma.
std::string eventText(const event& e) {
  // The same method as in memberText, with a list as the inner level: the element is cut out after
  // the opening text, at the depth it has in the file.
  json::writer w(/*indent=*/true);
  w.beginObject();
  w.key("events");
  w.beginArray();
  size_t start = w.text().size();
  writeEvent(w, e);
  return w.text().substr(start) + ',';
}

// The root members between the record maps: recovery hashes, version and node id.
std::string headText(const state& st) {
  json::writer w(/*indent=*/true);
  w.beginObject();
  // Cutting off the opening brace leaves text that starts with a line break, as the other member
  // names in collect do. There is no comma at its end, because collect puts commas between root
  // members.
  size_t start = w.text().size();
  w.key("recovery_hashes");
  if (st.recovery_hashes) {
    w.beginObject();
    for (const auto& [k, v] : *st.recovery_hashes) w.stringField(k, v);
    w.endObject();
  } else {
    w.null();
  }
  w.intField("version", st.version);
  w.stringField("node_id", st.node_id);
  return w.text().substr(start);
}

}  // namespace

uint64_t drawVersion() {
  // One counter serves every store and trail in the process, so numbers drawn for different
  // objects do not collide. The first number is 1, which leaves 0 free to mean "not seen yet" in
  // refreshNonces. Relaxed order is enough, since the number alone matters and it publishes no
  // other data.
  static std::atomic<uint64_t> drawn{0};
  return drawn.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case digits are refused on purpose of exactness: digestText writes lower case, so a key
  // accepted with capitals would come back as a different key.
  return -1;
}

// The 32 bytes of `key` when it is a digest (64 lower-case hexadecimal characters).
std::optional<replayStore::digestBytes> digestOf(std::string_view key) {
  // Halves the space of the common key form by packing two characters into a byte: "3f" becomes 3
  // << 4 | 15 = 63. Other keys give nullopt and are kept as text in `others_`.
  if (key.size() != 64) return std::nullopt;
  replayStore::digestBytes raw;
  for (size_t i = 0; i < raw.size(); i++) {
    int high = hexValue(key[2 * i]);
    int low = hexValue(key[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    raw[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return raw;
}

}  // namespace

// The inverse of digestOf. It fills all 64 characters and adds no terminating zero, so the caller
// must carry the length itself.
void replayStore::digestText(const digestBytes& raw, char (&text)[64]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < raw.size(); i++) {
    text[2 * i] = kDigits[raw[i] >> 4];
    text[2 * i + 1] = kDigits[raw[i] & 0xf];
  }
}

bool replayStore::contains(std::string_view key) const {
  // The key's form decides where it lives, and insert uses the same test, so one lookup is enough.
  // Times are not compared here: an expired key is still reported until purgeBefore removes it.
  if (auto raw = digestOf(key)) {
    auto g = groups_.find(groupOf(key));
    if (g == groups_.end()) return false;
    const auto& digests = g->second.digests;
    auto at =
        std::lower_bound(digests.begin(), digests.end(), *raw,
                         [](const auto& entry, const digestBytes& r) { return entry.first < r; });
    return at != digests.end() && at->first == *raw;
  }
  return others_.contains(key);
}

void replayStore::insert(std::string_view key, int64_t until) {
  // The group is found or created before the key's form is known, since both forms belong to one.
  // A new group means the key is new as well, so the early returns below cannot leave an empty
  // group behind.
  auto g = groups_.find(groupOf(key));
  if (g == groups_.end()) {
    g = groups_.emplace(std::string(groupOf(key)), group{}).first;
    g->second.earliest = until;
  }
  if (auto raw = digestOf(key)) {
    auto& digests = g->second.digests;
    auto at =
        std::lower_bound(digests.begin(), digests.end(), *raw,
                         [](const auto& entry, const digestBytes& r) { return entry.first < r; });
    if (at != digests.end() && at->first == *raw) {
      // Repeating a key with the same time draws no new version, which spares the encoder a
      // rewrite. A different time replaces the old one, even when it is earlier.
      if (at->second == until) return;
      at->second = until;
    } else {
      // Grown in small steps: a group's list holds tens of entries, and doubling would leave much
      // of it unused.
      if (digests.size() == digests.capacity()) {
        // reserve invalidates iterators, so the position is carried across as an index. A full
        // list of 40 entries grows to room for 40 + 10 + 4 = 54.
        size_t index = static_cast<size_t>(at - digests.begin());
        digests.reserve(digests.size() + digests.size() / 4 + 4);
        at = digests.begin() + static_cast<ptrdiff_t>(index);
      }
      // Inserting at the lower_bound position keeps the list sorted by digest, which the binary
      // searches here and in contains depend on.
      digests.insert(at, {*raw, until});
      size_++;
    }
  } else {
    auto [it, added] = others_.try_emplace(std::string(key), until);
    if (!added) {
      if (it->second == until) return;
      it->second = until;
    } else {
      g->second.others++;
      size_++;
    }
  }
  // A time moved later leaves `earliest` below the group's: the next purge sets it right.
  g->second.earliest = std::min(g->second.earliest, until);
  // When this is the sole entry its time is the minimum, and whatever bound an empty store was
  // left with must not count.
  earliest_ = size_ == 1 ? until : std::min(earliest_, until);
  version_ = drawVersion();
  // The group takes the store's new version, so the encoder renders just the block that holds this
  // group.
  g->second.version = version_;
}

void replayStore::purgeBefore(int64_t now) {
  // `earliest_` may lie below the true minimum but not above it, so nothing has expired when it is
  // at or past `now`. An entry whose time equals `now` is kept; it goes once `now` is greater.
  if (size_ == 0 || earliest_ >= now) return;
  bool changed = false;
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (auto g = groups_.begin(); g != groups_.end();) {
    group& here = g->second;
    if (here.earliest < now) {
      size_t before = here.digests.size() + here.others;
      std::erase_if(here.digests, [now](const auto& entry) { return entry.second < now; });
      // Returns memory after a large purge without shrinking for small ones: with 10 entries left,
      // a capacity of 28 stays and 29 is cut.
      if (here.digests.capacity() > 2 * here.digests.size() + 8) here.digests.shrink_to_fit();
      here.earliest = std::numeric_limits<int64_t>::max();
      for (const auto& [raw, until] : here.digests) here.earliest = std::min(here.earliest, until);
      if (here.others > 0) {
        // Relies on the keys of one group lying side by side in `others_`, none of them sorting
        // before the group's name. The walk stops at the first key of another group.
        for (auto o = others_.lower_bound(g->first);
             o != others_.end() && groupOf(o->first) == g->first;) {
          if (o->second < now) {
            o = others_.erase(o);
            here.others--;
          } else {
            here.earliest = std::min(here.earliest, o->second);
            ++o;
          }
        }
      }
      size_t removed = before - (here.digests.size() + here.others);
      // A group can be scanned with nothing to remove when its bound was merely too low. Its
      // version then stays the same, and only the bound is corrected.
      if (removed > 0) {
        size_ -= removed;
        changed = true;
        if (here.digests.empty() && here.others == 0) {
          // Empty groups must go, because the encoder takes the group list as the set of groups to
          // write. erase already returns the next group, hence the continue past the increment.
          g = groups_.erase(g);
          continue;
        }
        here.version = drawVersion();
      }
    }
    earliest = std::min(earliest, here.earliest);
    ++g;
  }
  // Becomes the largest int64_t when no group is left, so the result is meaningful only together
  // with `size_`, which the opening test checks first.
  earliest_ = earliest;
  if (changed) version_ = drawVersion();
}

void auditTrail::add(event e) {
  used_ = true;
  events_.push_back(std::move(e));
  // Events and serials are added and removed in pairs, so index i means the same event in both.
  // Serials rise along the trail but may have gaps, as other stores draw from the same counter.
  serials_.push_back(drawVersion());
}

void auditTrail::keepNewest(size_t count) {
  // Drops from the front, where the oldest events are. `used_` is left alone, so trimming to
  // nothing does not undo the mark set by add.
  while (events_.size() > count) {
    events_.pop_front();
    serials_.pop_front();
  }
}

template <class Key>
void textBlocks<Key>::touch(const Key& key) {
  // A block covers the keys from its own up to the next block's, so the block before upper_bound
  // is the one that holds `key`. With blocks at "b" and "m", touching "f" marks "b" stale, while
  // touching "a" renames "b" to "a". The key need not exist any more: removals are marked the same
  // way.
  auto after = blocks_.upper_bound(key);
  if (after != blocks_.begin()) {
    std::prev(after)->second.stale = true;
  } else if (after == blocks_.end()) {
    blocks_.emplace(key, block{});
  } else {
    // Before the first block: that block now starts here.
    auto first = blocks_.extract(after);
    first.key() = key;
    first.mapped().stale = true;
    blocks_.insert(std::move(first));
  }
}

template <class Key>
template <class Map, class Append>
void textBlocks<Key>::collect(const Map& elements, Append append,
                              std::vector<std::string_view>& pieces) {
  // Only stale blocks are rendered; the text of the others is reused as it stands. That is why a
  // changed element must be touched first, or its old text would be written again.
  for (auto b = blocks_.begin(); b != blocks_.end();) {
    auto next = std::next(b);
    if (b->second.stale) {
      std::string& text = b->second.text;
      text.clear();
      auto e = elements.lower_bound(b->first);
      for (;;) {
        auto to = next == blocks_.end() ? elements.end() : elements.lower_bound(next->first);
        for (; e != to; ++e) append(text, *e);
        // A text under a quarter of `target_` goes on into the next block's range. That block is
        // erased even when it was up to date, and its elements are rendered again here, with `e`
        // already standing at its first one.
        if (text.size() >= target_ / 4 || next == blocks_.end()) break;
        next = blocks_.erase(next);  // a small block takes in the next one
      }
      // No element is left in the range, so the block is dropped. endList needs this: it cuts a
      // byte from the last piece and must not meet an empty one.
      if (text.empty()) {
        b = blocks_.erase(b);
        continue;
      }
      b->second.stale = false;
      // A block that shrank (or was split below) gives back the room it no longer needs.
      if (text.capacity() > 2 * text.size()) text.shrink_to_fit();
      // With a `target_` of 1000, nine elements of 300 bytes make 2700, over the limit of 2000. A
      // block closes once it has reached 1000, so they are split into 4, 4 and 1; the small last
      // block stays until something touches it.
      if (text.size() > 2 * target_) {
        // Split into blocks of about target_ bytes, each named by its first element.
        auto to = next == blocks_.end() ? elements.end() : elements.lower_bound(next->first);
        auto current = b;
        current->second.text.clear();
        for (e = elements.lower_bound(b->first); e != to; ++e) {
          if (current->second.text.size() >= target_) {
            // Inserting into a std::map leaves `b` and `next` valid. The new blocks are marked as
            // rendered at once, and since `b` moves straight to `next` afterwards they are not
            // visited again.
            current = blocks_.emplace_hint(next, e->first, block{});
            current->second.stale = false;
          }
          append(current->second.text, *e);
        }
        b->second.text.shrink_to_fit();
      }
    }
    b = next;
  }
  // The views are taken after all merging and splitting, because those steps move or free the
  // texts. They point into the blocks and stay valid until a block is changed again.
  for (const auto& [key, b] : blocks_) pieces.push_back(b.text);
}

template <class T, class Fn>
bool stateEncoder::refresh(keptRecords<T>& kept, const std::map<std::string, T>& records,
                           Fn write) {
  bool changed = false;
  // Walks the kept records and the current ones together, both in ascending key order. With a, b,
  // d kept and b, c, d current, a is dropped, b and d are compared, and c is inserted before d.
  auto k = kept.by_key.begin();
  auto drop = [&] {
    // The block is marked before the erase, while the key that `k` refers to still exists.
    kept.blocks.touch(k->first);
    k = kept.by_key.erase(k);
    changed = true;
  };
  for (const auto& entry : records) {
    const std::string& key = entry.first;
    const T& record = entry.second;
    int order = 1;  // of the kept key against this one; 1 when there is none left
    while (k != kept.by_key.end() && (order = k->first.compare(key)) < 0) {
      drop();
      order = 1;
    }
    if (k != kept.by_key.end() && order == 0) {
      // The comparison decides whether a record is rendered again, so T's equality must cover each
      // field that `write` puts out; a field it ignored could change without reaching the file.
      if (!(k->second.first == record)) {
        k->second.first = record;
        k->second.second = memberText(key, [&](json::writer& w) { write(w, record); });
        kept.blocks.touch(key);
        changed = true;
      }
      ++k;
      continue;
    }
    // `k` stands at the first kept key above this one, or at the end, which is the exact place for
    // the new entry. The increment then returns it to that same position for the next record.
    k = kept.by_key.emplace_hint(
        k, key, std::pair<T, std::string>(record, memberText(key, [&](json::writer& w) {
                                            write(w, record);
                                          })));
    kept.blocks.touch(key);
    ++k;
    changed = true;
  }
  while (k != kept.by_key.end()) drop();
  return changed;
}

template <class T, class Fn>
bool stateEncoder::refresh(keptRecords<T>& kept, const recordMap<T>& records, Fn write) {
  // An equal version skips the comparison of all records. Before the first full encoding `primed_`
  // is false and the version is not consulted, since nothing has been kept yet.
  if (primed_ && records.version() == kept.version) {
    // Checked builds prove that nothing changed the records without edit().
    assert(!refresh(kept, records.records(), write) && "records changed without edit()");
    return false;
  }
  kept.version = records.version();
  return refresh(kept, records.records(), write);
}

bool stateEncoder::refreshNonces(const replayStore& nonces) {
  if (primed_ && nonces.version() == nonces_version_) return false;
  nonces_version_ = nonces.version();
  auto k = nonce_groups_.begin();
  for (const auto& [name, g] : nonces.groups()) {
    while (k != nonce_groups_.end() && k->first < name) {
      nonce_blocks_.touch(k->first);
      k = nonce_groups_.erase(k);
    }
    if (k == nonce_groups_.end() || k->first != name) {
      // drawVersion does not hand out 0 in normal use, so a newly met group differs from its
      // version just below and is touched by the same code as a changed one.
      k = nonce_groups_.emplace_hint(k, name, 0);
    }
    if (k->second != g.version) {
      k->second = g.version;
      nonce_blocks_.touch(name);
    }
    ++k;
  }
  // The groups left over sort after the last current one and no longer exist. Each is touched
  // before it is erased, so that its block loses their text.
  for (; k != nonce_groups_.end(); k = nonce_groups_.erase(k)) nonce_blocks_.touch(k->first);
  return true;
}

bool stateEncoder::refreshEvents(const auditTrail& events) {
  // Going from null to an empty list, or back, changes the text although no event does, so the
  // flag is compared separately.
  bool changed = events_null_ != events.isNull();
  events_null_ = events.isNull();
  // The trail grows at its end and drops its oldest events. Two windows of one trail that start
  // with the same event and hold the same event at a later place are equal up to it (an event's
  // number is given once, and what came before it is shared), so the kept texts that start at the
  // trail's first event and end at the place of the last one kept are the trail's.
  auto firstKept = [&] { return events_.begin()->first; };
  auto lastKept = [&] { return events_.rbegin()->first; };
  if (events.empty()) {
    changed |= !events_.empty();
    events_.clear();
    event_blocks_.clear();
    return changed;
  }
  // Serials rise, so a kept event below the trail's first has been trimmed from it. With 5, 8, 9
  // kept and a trail of 8, 9, 14, the 5 goes, 8 and 9 line up, and only 14 is rendered.
  while (!events_.empty() && firstKept() < events.serial(0)) {
    event_blocks_.touch(firstKept());
    events_.erase(events_.begin());
    changed = true;
  }
  bool lined_up = !events_.empty() && firstKept() == events.serial(0) &&
                  events_.size() <= events.size() &&
                  events.serial(events_.size() - 1) == lastKept();
  // Reached on the first encoding of a trail with events, or when the state holds a different
  // trail. The kept texts are thrown away and the loop below renders all of them.
  if (!lined_up) {
    changed = true;
    events_.clear();
    event_blocks_.clear();
  }
  for (size_t i = events_.size(); i < events.size(); i++) {
    events_.emplace_hint(events_.end(), events.serial(i), eventText(events[i]));
    event_blocks_.touch(events.serial(i));
    changed = true;
  }
  return changed;
}

template <class T>
void stateEncoder::pushRecords(keptRecords<T>& kept) {
  pieces_.push_back("{");
  size_t first = pieces_.size();
  kept.blocks.collect(
      kept.by_key, [](std::string& text, const auto& entry) { text += entry.second.second; },
      pieces_);
  endList(first);
  // With no records the braces meet as "{}"; otherwise the closing brace goes on a line of its
  // own, as the indented writer has it.
  pieces_.push_back(pieces_.size() > first ? "\n  }" : "}");
}

void stateEncoder::endList(size_t first_element) {
  // Shortens the view, not the stored text: the block keeps its comma and needs no rendering when
  // another element later follows it. The test leaves the opening brace whole for an empty list.
  if (pieces_.size() > first_element) pieces_.back().remove_suffix(1);
}

void stateEncoder::collect(const replayStore& nonces) {
  // The pieces are views into `head_`, the block texts and string literals, so they hold only
  // until the next change of the encoder. encode rebuilds the list whenever something changed.
  pieces_.clear();
  pieces_.push_back("{");
  bool first = true;
  // Puts a comma before each member but the first, so the three optional maps can be absent
  // without leaving a stray one.
  auto member = [&](std::string_view name_line) {
    if (!first) pieces_.push_back(",");
    first = false;
    pieces_.push_back(name_line);
  };
  if (!shares_.by_key.empty()) {
    member("\n  \"shares\": ");
    pushRecords(shares_);
  }
  if (!link_uploads_.by_key.empty()) {
    member("\n  \"link_uploads\": ");
    pushRecords(link_uploads_);
  }
  if (!deliveries_.by_key.empty()) {
    member("\n  \"deliveries\": ");
    pushRecords(deliveries_);
  }
  member(head_);
  member("\n  \"users\": ");
  pushRecords(users_);
  member("\n  \"invitations\": ");
  pushRecords(invitations_);
  member("\n  \"nonces\": {");
  size_t first_nonce = pieces_.size();
  nonce_blocks_.collect(
      nonces.groups(),
      [&](std::string& text, const auto& group) {
        nonces.forEachIn(group.first, group.second, [&](std::string_view key, int64_t until) {
          appendNonceMember(text, key, until);
        });
      },
      pieces_);
  endList(first_nonce);
  pieces_.push_back(pieces_.size() > first_nonce ? "\n  }" : "}");
  if (events_null_) {
    member("\n  \"events\": null");
  } else {
    member("\n  \"events\": [");
    size_t first_event = pieces_.size();
    event_blocks_.collect(
        events_, [](std::string& text, const auto& entry) { text += entry.second; }, pieces_);
    endList(first_event);
    pieces_.push_back(pieces_.size() > first_event ? "\n  ]" : "]");
  }
  pieces_.push_back("\n}");
}

bool stateEncoder::encode(const state& st) {
  // The first call counts as a change, so `pieces_` is filled even for an empty state.
  bool changed = !primed_;
  // `|=` runs each refresh whatever came before; with || the first change would skip the rest, and
  // their kept texts would stay behind the state.
  changed |= refresh(shares_, st.shares, writeShare);
  changed |= refresh(link_uploads_, st.link_uploads, writeLinkUpload);
  changed |= refresh(deliveries_, st.deliveries, writeDelivery);
  changed |= refreshNonces(st.nonces);
  // Set only after the version-checked stores above have been built once. Users and invitations
  // are plain maps without a version, so they are compared record by record on each call.
  primed_ = true;
  changed |= refresh(users_, st.users, writeUser);
  changed |= refresh(invitations_, st.invitations, writeInvitation);
  changed |= refreshEvents(st.events);
  if (std::string head = headText(st); head != head_) {
    head_ = std::move(head);
    changed = true;
  }
  // False means no block was touched, so the pieces from the last call are still valid and can be
  // written again after a failed save.
  if (!changed) return false;
  collect(st.nonces);
  return true;
}

std::string stateEncoder::text() const {
  // Adds up the sizes first so that the text is built in a single allocation.
  size_t size = 0;
  for (auto piece : pieces_) size += piece.size();
  std::string out;
  out.reserve(size);
  for (auto piece : pieces_) out += piece;
  return out;
}

result<state> decodeState(std::string_view text, const std::string& node_id) {
  state st;
  // Set before decoding, so a document without a node_id takes the expected one, while a document
  // naming another node still fails the comparison further down.
  st.node_id = node_id;
  auto invalid = [] { return fail(std::string(kInvalidState)); };

  auto doc = json::parse(text);
  if (!doc || !(doc->isObject() || doc->isNull())) return invalid();
  // The detailed decoding errors are dropped here in favour of the one document-level message.
  if (!decodeRecords(*doc, "shares", st.shares.edit(), decodeShare) ||
      !decodeRecords(*doc, "link_uploads", st.link_uploads.edit(), decodeLinkUpload) ||
      !decodeRecords(*doc, "deliveries", st.deliveries.edit(), decodeDelivery) ||
      !decodeRecords(*doc, "invitations", st.invitations, decodeInvitation) ||
      !json::decodeField(*doc, "version", st.version) ||
      !json::decodeField(*doc, "node_id", st.node_id)) {
    return invalid();
  }
  // Keys that are absent keep their defaults; keys that are null clear them.
  auto isNullMember = [&](std::string_view key) {
    const json::value* v = doc->find(key);
    return v != nullptr && v->isNull();
  };
  if (const json::value* hashes = doc->find("recovery_hashes"); hashes && !hashes->isNull()) {
    if (!hashes->isObject()) return invalid();
    st.recovery_hashes.emplace();
    for (const auto& [k, v] : hashes->asObject()) {
      if (!v.isString() && !v.isNull()) return invalid();
      (*st.recovery_hashes)[k] = v.isString() ? v.asString() : "";
    }
  }
  if (const json::value* nonces = doc->find("nonces"); nonces && !nonces->isNull()) {
    if (!nonces->isObject()) return invalid();
    for (const auto& [k, v] : nonces->asObject()) {
      // A null time becomes 0, which the next purge with a positive clock removes; a value that is
      // not an integer fails the whole document.
      auto expiry = v.toInt64();
      if (!expiry && !v.isNull()) return invalid();
      st.nonces.insert(k, expiry.value_or(0));
    }
  }
  if (const json::value* events = doc->find("events"); events && !events->isNull()) {
    if (!events->isArray()) return invalid();
    // Marked before the loop so that an empty list stays a list: left as null, it would be encoded
    // differently from the text just read.
    st.events.markUsed();
    for (const auto& ev : events->asArray()) {
      event e;
      // A null entry becomes an event with default fields instead of an error. The list is not
      // trimmed here; the next call to audit does that.
      if (!ev.isNull() && (!ev.isObject() || !decodeEvent(ev, e))) return invalid();
      st.events.add(std::move(e));
    }
  }
  // Members are decoded first and checked after the document-level checks, so that a document
  // failing both reports the document-level message.
  bool members_valid = true;
  if (const json::value* users = doc->find("users"); users && !users->isNull()) {
    if (!users->isObject()) return invalid();
    for (const auto& [id, uv] : users->asObject()) {
      if (uv.isNull()) {
        members_valid = false;
        continue;
      }
      if (!uv.isObject()) return invalid();
      user u;
      bool complete = false;
      if (!decodeUser(uv, u, complete)) return invalid();
      // The map key must equal the member's own user_id. A mismatch is only noted, so that a later
      // decoding error or a wrong version is still reported first.
      if (!complete || id != u.id) members_valid = false;
      st.users[id] = std::move(u);
    }
  }
  // Checked once all sections are read. Null is refused for these three, while an absent key is
  // accepted as empty.
  if ((st.version != 1 && st.version != 2) || st.node_id != node_id || isNullMember("users") ||
      isNullMember("invitations") || isNullMember("nonces")) {
    return invalid();
  }
  if (!members_valid) return fail("invalid user state");
  for (const auto& [key, share] : st.shares) RETURN_IF_ERROR(validateShare(st, key, share));
  return st;
}

result<state> loadState(const std::string& path, const std::string& node_id,
                        std::string* text_out) {
  auto text = platform::readFile(path);
  if (!text) {
    // Only a missing file means a fresh state, and `text_out` is then left untouched. Any other
    // read error is returned, so an unreadable file is not taken for a first start and replaced
    // later.
    if (text.error().isNotFound()) {
      state st;
      st.node_id = node_id;
      return st;
    }
    return text.error();
  }
  ASSIGN_OR_RETURN(state st, decodeState(*text, node_id));
  // Handed over only after decoding has succeeded, as the exact bytes read, so that the caller can
  // compare them with its own encoding.
  if (text_out != nullptr) *text_out = std::move(*text);
  return st;
}

void audit(state& st, int64_t at, std::string actor, std::string target, std::string action) {
  st.events.add(event{at, std::move(actor), std::move(target), std::move(action)});
  // Trimming after each addition keeps the trail at kMaxEvents or fewer: once it is full, one
  // event in pushes the oldest out.
  st.events.keepNewest(kMaxEvents);
}

void refreshBrowserSession(device& d, int64_t now) {
  // Other platforms keep their times, and a session that is no longer usable at `now` is not
  // revived by a late request. The new expiry counts from `now`, not from the old one.
  if (d.platform != "browser" || !d.isUsable(now)) return;
  d.last_seen = now;
  d.expires_at = now + kBrowserSessionSeconds;
}

// Scans all members and devices and returns the first match, whatever the state of either;
// findUsableDevice adds those checks. The pointers lead into `st` and hold only while that member
// and device stay in their maps.
deviceRef findDeviceByKey(state& st, std::string_view key) {
  for (auto& [uid, u] : st.users) {
    for (auto& [did, d] : u.devices) {
      if (d.public_key == key) return {&u, &d};
    }
  }
  return {};
}

deviceRef findUsableDevice(state& st, std::string_view key, int64_t now) {
  deviceRef found = findDeviceByKey(st, key);
  // The member is tested for null first, since the other two tests go through the pointers. An
  // unknown key and an unusable device give the same empty result.
  if (found.member == nullptr || !found.member->isActive() || !found.dev->isUsable(now)) return {};
  return found;
}

// The order is devices, retired containers, then the member's own, and service::lockUser takes its
// locks in that order, so changing it changes the lock order. A mid may appear more than once;
// lockUser filters repeats.
std::vector<std::string> backupContainers(const user& member) {
  std::vector<std::string> mids;
  for (const auto& [id, d] : member.devices) {  // std::map: ascending device id
    if (isValidMid(d.backup_mid)) mids.push_back(d.backup_mid);
  }
  mids.insert(mids.end(), member.retired_backup_mids.begin(), member.retired_backup_mids.end());
  if (!member.backup_mid.empty()) mids.push_back(member.backup_mid);
  return mids;
}

namespace {
bool isIdText(std::string_view text, size_t min, size_t max) {
  // Both limits are inclusive. The ranges are spelled out so that the result does not depend on
  // the locale, as isalnum's would.
  if (text.size() < min || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}
}  // namespace

bool isValidMid(std::string_view mid) {
  // A mid of 8 to 256 of these characters cannot contain a colon, so it cannot equal a "record:"
  // key, which service keeps in the same lock map.
  return isIdText(mid, 8, 256);
}
bool isValidToken(std::string_view token) {
  // 22 characters out of 64 possible ones can carry 22 × 6 = 132 bits.
  return isIdText(token, 22, 64);
}

}  // namespace core
