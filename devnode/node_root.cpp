/*
 * Reads and creates the small files of a node root folder, which give the daemon its port, host
 * id, admin token and storage limit. The functions keep no state in memory, and their writes go
 * through platform::atomicBytes. JSON files are read by readObject, which treats a missing file as
 * empty but a malformed one as an error. The two secrets share one routine that creates a value
 * once and afterwards returns what is on disk.
 */
#include "devnode/node_root.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace devnode {
namespace {

using platform::json::object;
using platform::json::value;

// Reads a JSON object file; a missing file gives an empty object.
platform::result<value> readObject(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) {
    if (text.error().isNotFound()) return value(object());
    return text.error();
  }
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->isObject()) return platform::error("invalid JSON object in " + path);
  return *doc;
}

platform::result<std::string> loadOrCreateSecret(const std::string& path, size_t bytes) {
  // Only a missing file leads to a new secret. Any other read error is returned, so a value that
  // exists but cannot be read is not replaced by a different one.
  auto text = platform::readFile(path);
  if (text) return *text;
  if (!text.error().isNotFound()) return text.error();
  ASSIGN_OR_RETURN(std::string raw, platform::crypto::randomBytes(bytes));
  std::string secret = platform::base64UrlEncode(raw);
  RETURN_IF_ERROR(platform::atomicBytes(path, secret));
  return secret;
}

}  // namespace

platform::result<int> readServicePort(const nodePaths& paths) {
  std::string path = paths.systemVars();
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(path));
  if (type == platform::fileType::kMissing) path = paths.root + "/systemvars.json";
  ASSIGN_OR_RETURN(value vars, readObject(path));
  const value* port = vars.find("ServicePort");
  std::optional<int64_t> number;
  // A fraction is cut off here, so 4800.9 counts as 4800.
  if (port != nullptr && port->isNumber()) number = static_cast<int64_t>(port->asDouble());
  if (port != nullptr && port->isString()) {
    const std::string& text = port->asString();
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The number must use up the whole text: "4801" is taken, while "4801x" stops early and leaves
    // `number` unset, so the default port applies.
    if (ec == std::errc() && end == text.data() + text.size()) number = parsed;
  }
  if (!number || *number < 1 || *number > 65535) return kDefaultServicePort;
  return static_cast<int>(*number);
}

platform::status writeServicePort(const nodePaths& paths, int port) {
  // A file that holds no JSON object ends the call here, before anything is overwritten.
  ASSIGN_OR_RETURN(value vars, readObject(paths.systemVars()));
  vars.asObject()["ServicePort"] = port;
  return platform::atomicBytes(paths.systemVars(), platform::json::encodeIndented(vars));
}

platform::result<std::string> loadOrCreateHostId(const nodePaths& paths) {
  RETURN_IF_ERROR(platform::makeDirectories(paths.own(), 0700));
  // 20 random bytes are exactly 27 characters of unpadded Base64url.
  ASSIGN_OR_RETURN(std::string id, loadOrCreateSecret(paths.hostId(), 20));
  // This also checks a file found on disk, whose text is used untrimmed: an added line break makes
  // 28 characters and is refused.
  if (id.size() != 27) return platform::error("invalid host id in " + paths.hostId());
  return id;
}

platform::result<std::string> loadOrCreateAdminToken(const nodePaths& paths) {
  RETURN_IF_ERROR(platform::makeDirectories(paths.own(), 0700));
  return loadOrCreateSecret(paths.adminToken(), 32);
}

platform::result<std::string> readAdminToken(const nodePaths& paths) {
  return platform::readFile(paths.adminToken());
}

platform::result<uint64_t> loadStorageMax(const nodePaths& paths) {
  std::string path = paths.datastoreConfig();
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(path));
  if (type == platform::fileType::kMissing) {
    // The default is written out and then read back below, so a fresh folder and an existing one
    // pass through the same checks.
    RETURN_IF_ERROR(platform::makeDirectories(paths.root + "/ds", 0700));
    object datastore;
    datastore["StorageMax"] = kDefaultStorageMax;
    object config;
    config["Datastore"] = std::move(datastore);
    RETURN_IF_ERROR(platform::atomicBytes(path, platform::json::encodeIndented(config)));
  }
  ASSIGN_OR_RETURN(value config, readObject(path));
  const value* datastore = config.find("Datastore");
  const value* max = datastore != nullptr ? datastore->find("StorageMax") : nullptr;
  if (max == nullptr || !max->isString()) {
    return platform::error("no Datastore.StorageMax text in " + path);
  }
  return parseStorageSize(max->asString());
}

platform::result<uint64_t> parseStorageSize(std::string text) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The order matters for "B": the other units end in it too, so testing it earlier would split
  // "500GB" into "500G" and "B" and reject it.
  static constexpr std::pair<const char*, uint64_t> kUnits[] = {
      {"TIB", uint64_t{1} << 40},
      {"GIB", uint64_t{1} << 30},
      {"MIB", uint64_t{1} << 20},
      {"KIB", uint64_t{1} << 10},
      {"TB", 1000000000000},
      {"GB", 1000000000},
      {"MB", 1000000},
      {"KB", 1000},
      {"B", 1},
  };
  for (const auto& [unit, factor] : kUnits) {
    std::string_view u(unit);
    if (text.size() < u.size() || text.compare(text.size() - u.size(), u.size(), u) != 0) {
      continue;
    }
    std::string digits = text.substr(0, text.size() - u.size());
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) {
      digits.pop_back();
    }
    uint64_t n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      // The bound leaves room for one more digit up to 9 before multiplying, so `n` cannot wrap.
      // Once `ok` is false it stays false.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) ok = false;
      if (ok) n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Dividing tests the product without overflowing: for TiB the largest accepted count is
    // 16777215, since 16777216 would be 2^64 bytes. Zero is refused as well.
    if (!ok || n == 0 || n > UINT64_MAX / factor) {
      return platform::error("invalid StorageMax value: " + text);
    }
    return n * factor;
  }
  // A bare number such as "500" ends up here too, because it names no unit.
  return platform::error("unsupported StorageMax unit: " + text);
}

platform::status writeReleaseManifest(const nodePaths& paths, const std::string& version) {
  RETURN_IF_ERROR(platform::makeDirectories(paths.root + "/marrowick", 0700));
  object manifest;
  manifest["version"] = version;
  return platform::atomicBytes(paths.releaseManifest(), platform::json::encodeIndented(manifest));
}

}  // namespace devnode
