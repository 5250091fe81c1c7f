#pragma once

// The store's durable record: a snapshot of the whole state plus one file per change made after
// it, each written atomically (platform::atomicBytes), so a process killed at any moment leaves
// either the old or the new file and never a torn one.
//
// Layout of the folder: "snapshot.json" = {"seq": N, "state": …} and "log/<seq>.json", where
// <seq> is the change's sequence number as 20 decimal digits. Changes numbered at or below the
// snapshot's are already contained in it and are removed when found.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/status.h"

namespace devnode {

// Thread-compatible: the store calls it under its lock.
class journal {
 public:
  struct contents {
    platform::json::value state;                 // null when no snapshot was written yet
    std::vector<platform::json::value> changes;  // after the snapshot, in order
  };

  // Opens (creating) the folder and reads what it holds into `out`.
  static platform::result<std::unique_ptr<journal>> open(const std::string& dir, contents* out);

  // Writes one change durably after the ones before it.
  platform::status append(const platform::json::value& change);
  // Changes written since the last snapshot.
  uint64_t changesSinceSnapshot() const { return seq_ - snapshot_seq_; }
  // Writes `state` as the new snapshot (covering every change appended so far) and removes the
  // change files it covers.
  platform::status snapshot(const platform::json::value& state);

 private:
  journal(std::string dir, uint64_t seq, uint64_t snapshot_seq);
  std::string changePath(uint64_t seq) const;

  const std::string dir_;
  uint64_t seq_;           // number of the last change written
  uint64_t snapshot_seq_;  // number of the last change the snapshot contains
};

}  // namespace devnode
