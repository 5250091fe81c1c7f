#pragma once

// One change of a member's catalog: an overlay of changed rows on the loaded index, filled
// through a few primitives and committed as one unit (catalogRuntime::commitCatalog).
//
// Thread-compatible: built and committed by the holder of the catalog's write lock, which may
// read the index without the index lock (only that holder changes it).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_index.h"

namespace catalog {

inline constexpr std::string_view kNotAFolder = "destination is not a folder";

class catalogTx : public catalogReader {
 public:
  // A fresh transaction over `ix`, committing revision ix.revision() + 1.
  explicit catalogTx(const catalogIndex& ix);
  catalogTx(const catalogTx&) = delete;
  catalogTx& operator=(const catalogTx&) = delete;

  // ----- catalogReader, seeing the transaction's own changes
  result<catalogObject> object(std::string_view id) const override;
  std::string child(std::string_view parent, std::string_view name) const override;
  std::vector<std::string> childIDs(std::string_view parent) const override;

  // "n" + base 36 of the next sequence number.
  std::string newID();
  // Records an object's new state, stamped with this revision and the current time (and, when
  // its creation time is 0, created now). `previous` is its state before, or none when new.
  // Fails with "invalid catalog object" (and records nothing) when the new state would not
  // decode again as a stored row.
  result<catalogObject> store(const std::optional<catalogObject>& previous,
                              const catalogObject& object);
  // Marks an object deleted: its name unused in its folder (unless trash-flagged) and one
  // reference of its content fewer.
  void erase(const catalogObject& object);
  // The folder at `path` of `area`, created with every missing folder on the way. Fails with
  // "destination is not a folder" or "invalid path".
  result<catalogObject> ensureFolder(std::string_view area, std::string_view path);

  // Deliveries and receipts: a new state, or none to remove it. A delivery's references are
  // counted here (the old one's released, the new one's added).
  void setDelivery(const std::string& path, const std::optional<catalogDelivery>& delivery);
  void setReceipt(const std::string& op_id, const std::optional<catalogReceipt>& receipt);
  void setMigrated() { migrated_ = true; }

  // Entries of objects, deliveries and receipts together (deletions included).
  size_t rows() const;
  // Whether a receipt other than a removal is recorded.
  bool hasNewReceipt() const;
  // Whether the commit moves the catalog's revision.
  bool changesRevision() const;
  // Merges the transaction into `ix`. REQUIRES: `ix` is the index this was built on, held
  // under its write lock.
  void apply(catalogIndex& ix) const;

  const catalogIndex& index() const { return ix_; }
  uint64_t rev() const { return rev_; }
  uint64_t next() const { return next_; }
  bool migrated() const { return migrated_; }
  const std::map<std::string, std::optional<catalogObject>>& objects() const { return objects_; }
  const std::map<std::string, std::optional<catalogDelivery>>& deliveries() const {
    return delivery_;
  }
  const std::map<std::string, std::optional<catalogReceipt>>& receipts() const {
    return receipts_;
  }
  const std::map<std::string, int64_t>& delta() const { return delta_; }

 private:
  const catalogIndex& ix_;
  const uint64_t rev_;
  uint64_t next_;
  bool migrated_;
  std::map<std::string, std::optional<catalogObject>> objects_;  // none: deleted
  // Name maps overriding the index's; an empty ID means the name is no longer used.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> children_;
  std::map<std::string, int64_t> delta_;  // CID -> change of its reference count
  std::map<std::string, std::optional<catalogDelivery>> delivery_;
  std::map<std::string, std::optional<catalogReceipt>> receipts_;
};

}  // namespace catalog
