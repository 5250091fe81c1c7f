// The household's storage limit (the node's datastore configuration) and profile pictures.

#include <charconv>

#include "core/paths.h"
#include "node/runtime_impl.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace node {

namespace json = platform::json;
using platform::fail;
using platform::result;
using platform::status;

namespace {

// Decimal gigabytes, the same size as the "GB" unit in parseStorageSize, so a limit written as
// "500GB" reads back as exactly 500000000000 bytes.
constexpr uint64_t kBytesPerGB = 1000000000;
constexpr uint64_t kMaxLimitGB = 18446744073;  // the largest count of GB that fits in 64 bits

// Accepts decimal digits only: std::from_chars skips no spaces and takes no sign for an unsigned
// type, and the end check refuses trailing text. "12x", "-1", "1.5" and a number beyond 64 bits
// all give nullopt, so callers trim first.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The Datastore.StorageMax member of a decoded datastore configuration.
const json::value* storageMaxMember(const json::value& doc) {
  const json::value* datastore = doc.find("Datastore");
  return datastore == nullptr ? nullptr : datastore->find("StorageMax");
}

}  // namespace

std::string runtimeImpl::datastorePath() const {
  return cfg_.tarnvel_root + "/ds/config";
}

result<uint64_t> parseStorageSize(std::string_view value) {
  // The first matching suffix decides, so "B" has to stay last. Every other unit ends in it too,
  // and "500GB" tested against "B" first would leave "500G", which is no number.
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"TIB", 1099511627776ull}, {"GIB", 1073741824ull},   {"MIB", 1048576ull},
      {"KIB", 1024ull},          {"TB", 1000000000000ull}, {"GB", 1000000000ull},
      {"MB", 1000000ull},        {"KB", 1000ull},          {"B", 1ull},
  };
  std::string text(platform::trimSpace(value));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [unit, size] : kUnits) {
    if (!text.ends_with(unit)) continue;
    auto n = parseUnsigned(
        platform::trimSpace(std::string_view(text).substr(0, text.size() - unit.size())));
    // The division tests for overflow before multiplying. Zero is refused as well, so a successful
    // result is at least 1.
    if (!n || *n == 0 || *n > UINT64_MAX / size) return fail("invalid Tarnvel StorageMax value");
    return *n * size;
  }
  return fail("unsupported Tarnvel StorageMax unit");
}

// Edits the text in place instead of encoding the parsed document again, which could change the
// layout of the rest. Parsing serves to find the current value and to check the outcome.
result<std::string> replaceStorageMax(std::string_view data, std::string_view text) {
  auto doc = json::parse(data);
  if (!doc) return fail("invalid Tarnvel datastore configuration: " + doc.error().text());
  constexpr std::string_view kKey = "\"StorageMax\"";
  size_t key = data.find(kKey);
  // The search covers the whole text, not only the Datastore object. With a second occurrence
  // anywhere, even as a string value, the position found could belong to the wrong one.
  if (key == std::string_view::npos || data.find(kKey, key + 1) != std::string_view::npos) {
    return fail("Tarnvel datastore StorageMax must occur exactly once");
  }
  const json::value* current = storageMaxMember(*doc);
  if (current == nullptr || !current->isString()) {
    return fail("Tarnvel datastore StorageMax is not a string");
  }
  std::string old_text = json::encodeCompact(*current);
  std::string new_text = json::encodeCompact(json::value(std::string(text)));
  // Searching from behind the key skips an equal string earlier in the file. Both texts include
  // their quotes, so "500GB" becomes "750GB" with the spacing around it kept. A value spelled with
  // other escapes than encodeCompact produces is not found and ends in the error below.
  size_t at = data.find(old_text, key + kKey.size());
  if (at == std::string_view::npos) return fail("Tarnvel datastore StorageMax is not a string");
  std::string out(data);
  out.replace(at, old_text.size(), new_text);
  // Reads the edited text back through the parser, so a replacement that hit another string or
  // broke the JSON is refused before anything reaches the disk.
  auto check = json::parse(out);
  const json::value* written = check ? storageMaxMember(*check) : nullptr;
  if (written == nullptr || !written->isString() || written->asString() != text) {
    return fail("updated Tarnvel datastore configuration did not validate");
  }
  return out;
}

status runtimeImpl::writeStorageMax(const std::string& text) {
  // Held from the read to the rename; otherwise two updates could start from the same old text and
  // the later rename would drop the earlier change.
  platform::mutexGuard lock(storage_mu_);
  std::string path = datastorePath();
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(path));
  if (type == platform::fileType::kMissing) {
    return fail("lstat " + path + ": no such file or directory", platform::errorKind::kNotFound);
  }
  if (type != platform::fileType::kRegular) {
    return fail("Tarnvel datastore configuration is not a regular file");
  }
  ASSIGN_OR_RETURN(std::string data, platform::readFile(path));
  ASSIGN_OR_RETURN(std::string updated, replaceStorageMax(data, text));
  // The node reads this file itself: keep its access (its permission bits, its access list on
  // Windows) and replace it by a rename only.
  std::string temporary = path + ".marrowick-tmp-" + std::to_string(platform::nowNanos());
  if (auto created = platform::createExclusiveLike(temporary, updated, path); !created) {
    (void)platform::removeFile(temporary);
    return created.error();
  }
  if (auto moved = platform::replaceFile(temporary, path); !moved) {
    // Once the rename is done, the new configuration is in place even if flushing its folder
    // failed; only a failed rename leaves the temporary file behind.
    auto left = platform::statType(temporary);
    if (left && *left == platform::fileType::kMissing) return platform::ok();
    (void)platform::removeFile(temporary);
    return moved.error();
  }
  return platform::ok();
}

// All or nothing: nullopt when the call fails, the answer is not a map, or one of the three
// numbers is missing or unreadable. Callers treat that as unknown usage, not as an error.
std::optional<runtimeImpl::repositoryStats> runtimeImpl::readRepoStat(const std::string& sid) {
  auto answer = rpc_->repoStat(sid);
  if (!answer) return std::nullopt;
  hvalue stats = platform::hprose::normalize(*answer);
  if (!stats.isMap()) return std::nullopt;
  auto field = [&](std::string_view name) -> std::optional<uint64_t> {
    std::string lower(name);
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    const hvalue* v = nullptr;
    // The spelling with a small first letter wins, so "repoSize" is taken before "RepoSize" when
    // both are present; the null test on v keeps the first match.
    for (const std::string& key : {lower, std::string(name)}) {
      for (const auto& entry : stats.asMap()) {
        if (v == nullptr && entry.key.isString() && entry.key.asString() == key) v = &entry.val;
      }
    }
    if (v == nullptr) return std::nullopt;
    return parseUnsigned(platform::hprose::textForm(*v));
  };
  auto size = field("RepoSize");
  auto max = field("StorageMax");
  auto objects = field("NumObjects");
  if (!size || !max || !objects) return std::nullopt;
  return repositoryStats{*size, *max, *objects};
}

json::value runtimeImpl::storageStatus(const std::string& sid, const std::string& text,
                                       uint64_t bytes, bool restart) {
  json::value out;
  out["storage_max"] = text;
  out["storage_max_bytes"] = bytes;
  // Integer division rounds down: a configured "1TiB" is reported as 1099, and "500MB" as 0.
  out["storage_max_gb"] = bytes / kBytesPerGB;
  out["data_distribution"] = "private-local";
  out["published"] = false;
  out["provider_advertised"] = false;
  auto stats = readRepoStat(sid);
  out["usage_available"] = stats.has_value();
  if (stats) {
    out["used_bytes"] = stats->repo_size;
    out["object_count"] = stats->num_objects;
    // A node reporting another maximum than the configured one has not taken up the file's value
    // yet. A reported 0 is not compared, and a restart already asked for stays set.
    restart = restart || (stats->storage_max != 0 && stats->storage_max != bytes);
  }
  out["restart_required"] = restart;
  return out;
}

result<json::value> runtimeImpl::storageGet(const std::string& sid) {
  auto unavailable = [] { return fail("marrowick.storage.configuration_unavailable"); };
  auto data = platform::readFile(datastorePath());
  if (!data) return unavailable();
  auto doc = json::parse(*data);
  const json::value* text = doc ? storageMaxMember(*doc) : nullptr;
  if (text == nullptr || !text->isString()) return unavailable();
  std::string size_text(platform::trimSpace(text->asString()));
  auto bytes = parseStorageSize(size_text);
  if (!bytes) return unavailable();
  // Passes false because nothing was changed here; a restart is then reported only if the node's
  // own maximum differs.
  return storageStatus(sid, size_text, *bytes, false);
}

result<json::value> runtimeImpl::storageSetLimit(const std::string& sid,
                                                 const std::map<std::string, std::string>& values) {
  auto it = values.find("storage_max_gb");
  auto gb = parseUnsigned(platform::trimSpace(it == values.end() ? "" : it->second));
  if (!gb || *gb == 0 || *gb > kMaxLimitGB) return fail("marrowick.storage.invalid_limit");
  uint64_t desired = *gb * kBytesPerGB;
  // A limit equal to the present usage is accepted. When the usage cannot be read, this check is
  // skipped and the limit is still written.
  if (auto stats = readRepoStat(sid); stats && desired < stats->repo_size) {
    return fail("marrowick.storage.limit_below_usage");
  }
  std::string text = std::to_string(*gb) + "GB";
  if (!writeStorageMax(text)) return fail("marrowick.storage.update_failed");
  // Only the configuration file was changed, so a restart is reported even if the node's
  // statistics are unavailable or the limit is the same as before.
  return storageStatus(sid, text, desired, true);
}

result<std::string> runtimeImpl::storeAvatar(core::user& member, std::string_view image) {
  // Must come before the block below, since login takes sessions_mu_ itself. Its error is passed
  // on as it is, while every later failure becomes the one fixed text.
  ASSIGN_OR_RETURN(std::string sid, login(member));
  auto failed = [] { return fail("marrowick.profile.avatar_upload_failed"); };
  // Two pictures of one member written at once would interleave their truncates and writes in
  // the container's one file; other members' pictures go on meanwhile.
  std::shared_ptr<platform::mutex> member_lock;
  {
    // Covers only the lookup in the map. The shared pointer keeps the member's lock alive
    // afterwards, so the slow node calls run without blocking other members' sessions.
    platform::mutexGuard lock(sessions_mu_);
    member_lock = memberLock(avatar_locks_, member.id);
  }
  platform::mutexGuard writing(*member_lock);
  auto mid = rpc_->vcCreate(sid, cfg_.app_id, std::string(kAvatarType), "avatar:" + member.id, 1,
                            cfg_.private_right);
  if (!mid || mid->empty()) return failed();
  {
    auto h = rpc_->vcOpen(sid, *mid, "cur");
    if (!h || h->isNull() || (h->asText() && h->asText()->empty())) return failed();
    // Without the truncation, a smaller picture would keep the tail of a larger earlier one, as
    // the write starts at offset 0 and replaces only its own length.
    bool truncated = rpc_->vfTruncate(*h, 0).has_value();
    auto written = truncated ? rpc_->vfSetData(*h, image, 0) : result<int64_t>(0);
    (void)rpc_->vcClose(*h);
    // Tested after vcClose, so the handle is closed on failure too. A short write counts as a
    // failure and never reaches the backup.
    if (!truncated || !written || *written != static_cast<int64_t>(image.size())) {
      return failed();
    }
  }
  // Has to precede the stat below, which reads the ":last" version and not the "cur" one just
  // written.
  if (!rpc_->vcBackup(sid, *mid, "avatar", {"delref=false"})) return failed();
  auto stat = rpc_->filesStat(sid, "vc://" + *mid + ":last/");
  if (!stat) return failed();
  std::string cid = statHash(*stat);
  if (!core::validSharedCID(cid)) return failed();
  // The identifier is returned only once it is pinned. A failure here leaves the new container
  // version in place; nothing is rolled back.
  if (!rpc_->ipfsPinAdd(sid, "/ipfs/" + cid)) return failed();
  return cid;
}

}  // namespace node
