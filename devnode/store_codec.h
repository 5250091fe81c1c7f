#pragma once

// Internal to the store: the JSON forms of stored values (used by the journal's changes and
// snapshots) and the definitions of the store's private records.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnode/blob_store.h"
#include "devnode/store.h"
#include "devnode/tree.h"
#include "platform/json.h"
#include "platform/status.h"

namespace devnode {

// Changes of an open transaction: key -> field -> new value (nullopt: deleted).
using hashChanges = std::map<std::string, std::map<std::string, std::optional<std::string>>>;

struct store::container {
  struct version {
    nodeRef root;
    std::string rows_cid;  // the published hashes as stored content; "" when there were none
    std::string memo;
    int64_t at = 0;
  };

  std::string mid, app, type, mark;
  std::string owner;  // uid of the creating session; "" for the node's own containers
  int64_t kind = 1;
  int64_t rights = 0;
  bool is_public = false;
  nodeRef root;          // root of "cur"; for a file being written see `working`
  bool working = false;  // the root's bytes live in the working file (root.cid is stale)
  hashTable hashes;      // rows of "cur"
  std::map<uint64_t, version> versions;
  uint64_t next_version = 1;
  std::map<std::string, int64_t> refs;
};

struct store::handle {
  std::string mid;
  caller who;
  bool cur = true;                        // reads follow the live "cur" state
  std::vector<std::string> path;          // a file or folder inside the tree; empty: the root
  nodeRef fixed;                          // versions: the content opened
  std::shared_ptr<const hashTable> rows;  // versions: the published hashes
  bool writable = false;                  // the root of "cur", opened by a user who may change it
  std::optional<hashChanges> tx;          // open transaction
  int64_t tx_deadline = 0;
  bool tx_expired = false;  // the transaction timed out; cleared by commit or rollback
  int64_t last_used = 0;
};

struct store::address {
  enum class space { kTree, kContainer, kContent };
  space where = space::kTree;
  std::string mid;      // kContainer
  std::string version;  // kContainer: "cur", "last" or a number
  std::string cid;      // kContent
  std::vector<std::string> path;
};

// Free text as JSON: a string when it is valid UTF-8, otherwise {"base64": …}, since JSON text
// cannot carry other bytes.
platform::json::value textValue(std::string_view s);
std::optional<std::string> textOf(const platform::json::value& v);

platform::json::value refValue(const nodeRef& r);
std::optional<nodeRef> refFrom(const platform::json::value& v);

// Rows as [[key, [[field, value], …]], …].
platform::json::value rowsValue(const hashTable& rows);
std::optional<hashTable> rowsFrom(const platform::json::value& v);

// Stores the rows of a published version as content: each hash is a tree of blocks whose
// boundaries depend only on the rows' fields (and, above the leaves, on the blocks' ids), so two
// versions that differ in a few rows share every other block and a version costs space in
// proportion to its change. Returns the id of the version's manifest.
platform::result<std::string> putRows(blobStore& blobs, const hashTable& rows);
// The rows a manifest names (also the older form: every row in one JSON document). Reads stored
// content only: safe without the store's lock.
platform::result<hashTable> getRows(const blobStore& blobs, const std::string& cid);

// Reads the members of one stored object, remembering the first missing or malformed one.
class fieldReader {
 public:
  explicit fieldReader(const platform::json::value& v) : v_(v) {}
  std::string text(std::string_view name);
  int64_t integer(std::string_view name);
  uint64_t count(std::string_view name);
  bool flag(std::string_view name);
  nodeRef ref(std::string_view name);
  // nullptr (and remembered as bad) when absent.
  const platform::json::value* member(std::string_view name);
  // Fails with "corrupt store <what>: <field>" when a member was bad.
  platform::status check(std::string_view what) const;

 private:
  const platform::json::value* find(std::string_view name);

  const platform::json::value& v_;
  std::string bad_;
};

bool isValidMid(std::string_view mid);

}  // namespace devnode
