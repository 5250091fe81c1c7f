#pragma once

// The content-addressed store: one file per content identifier under one folder (sharded by two
// characters of the identifier). Content is only ever added, never changed or removed, so
// readers need no lock. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "devnode/cid.h"
#include "platform/status.h"

namespace devnode {

struct repoUsage {
  uint64_t bytes = 0;    // total size of the stored content
  uint64_t objects = 0;  // number of stored items
};

class blobStore {
 public:
  explicit blobStore(std::string dir);
  blobStore(const blobStore&) = delete;
  blobStore& operator=(const blobStore&) = delete;

  // Stores `bytes` as `kind` (atomically; nothing is written when already present) and returns
  // its identifier.
  platform::result<std::string> put(contentKind kind, std::string_view bytes);

  // Whole content of `cid`; kNotFound ("content not found: <cid>") when absent.
  platform::result<std::string> read(std::string_view cid) const;
  // Up to `count` bytes from `offset`.
  platform::result<std::string> readRange(std::string_view cid, uint64_t offset,
                                          uint64_t count) const;
  platform::result<uint64_t> size(std::string_view cid) const;
  bool has(std::string_view cid) const;

  // Walks the folder; slow for large stores, meant for statistics calls.
  platform::result<repoUsage> usage() const;

 private:
  // The file of `cid`. REQUIRES: looksLikeCid(cid), so the name cannot leave the folder.
  std::string pathOf(std::string_view cid) const;
  platform::result<std::string> existingPath(std::string_view cid) const;

  const std::string dir_;
};

}  // namespace devnode
