/*
 * Rebuilds a store's state from disk and records its later changes. Opening reads the snapshot
 * first, because its sequence number decides which change files are dropped and where the
 * remaining ones must start, then hands those changes back in number order. From then on append
 * writes under the next number, and snapshot folds everything up to the current number into one
 * file. Both counters advance only after the write they describe has succeeded.
 */
#include "devnode/journal.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.h"

namespace devnode {
namespace {

constexpr size_t kSeqDigits = 20;

// The sequence number of a change file name, or 0 for any other file (such as the temporary
// file of an interrupted write).
uint64_t seqOfName(const std::string& name) {
  if (name.size() != kSeqDigits + 5 || name.substr(kSeqDigits) != ".json") return 0;
  uint64_t seq = 0;
  for (size_t i = 0; i < kSeqDigits; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return 0;
    seq = seq * 10 + static_cast<uint64_t>(c - '0');
  }
  return seq;
}

}  // namespace

journal::journal(std::string dir, uint64_t seq, uint64_t snapshot_seq)
    : dir_(std::move(dir)), seq_(seq), snapshot_seq_(snapshot_seq) {}

// The number is zero-padded to the width seqOfName expects: change 7 becomes
// 00000000000000000007.json. An unpadded name would be taken for a leftover and removed by the
// next open.
std::string journal::changePath(uint64_t seq) const {
  return fmt::format("{}/log/{:0{}}.json", dir_, seq, kSeqDigits);
}

platform::result<std::unique_ptr<journal>> journal::open(const std::string& dir, contents* out) {
  RETURN_IF_ERROR(platform::makeDirectories(dir + "/log", 0700));
  *out = contents();
  uint64_t snapshot_seq = 0;
  auto snapshot = platform::readFile(dir + "/snapshot.json");
  if (snapshot) {
    auto doc = platform::json::parse(*snapshot);
    const auto* seq = doc ? doc->find("seq") : nullptr;
    const auto* state = doc ? doc->find("state") : nullptr;
    if (seq == nullptr || !seq->toUint64() || state == nullptr || !state->isObject()) {
      return platform::error("corrupt store snapshot " + dir + "/snapshot.json");
    }
    snapshot_seq = *seq->toUint64();
    out->state = *state;
  } else if (!snapshot.error().isNotFound()) {
    return snapshot.error();
  }

  std::vector<std::pair<uint64_t, std::string>> files;
  std::error_code ec;
  std::filesystem::directory_iterator end;
  for (std::filesystem::directory_iterator it(dir + "/log", ec); !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    uint64_t seq = seqOfName(name);
    if (seq == 0 || seq <= snapshot_seq) {
      // Covered by the snapshot, or left over by an interrupted write.
      RETURN_IF_ERROR(platform::removeFile(it->path().string()));
      continue;
    }
    files.emplace_back(seq, it->path().string());
  }
  if (ec) return platform::error("list " + dir + "/log: " + ec.message());
  // A directory is listed in no defined order; sorting the pairs puts the lowest number first for
  // the gap check.
  std::sort(files.begin(), files.end());

  uint64_t seq = snapshot_seq;
  for (const auto& [number, path] : files) {
    // Numbers must run on from the snapshot without holes: after snapshot 5, files 6 and 7 load,
    // but 6 and 8 fail at 8 because change 7 is lost.
    if (number != seq + 1) return platform::error("store change log has a gap before " + path);
    ASSIGN_OR_RETURN(std::string text, platform::readFile(path));
    auto change = platform::json::parse(text);
    if (!change || !change->isObject()) return platform::error("corrupt store change " + path);
    out->changes.push_back(std::move(*change));
    seq = number;
  }
  return std::unique_ptr<journal>(new journal(dir, seq, snapshot_seq));
}

platform::status journal::append(const platform::json::value& change) {
  RETURN_IF_ERROR(
      platform::atomicBytes(changePath(seq_ + 1), platform::json::encodeCompact(change)));
  // Counting up after the write means a failed append leaves the number free, so the next attempt
  // reuses it and makes no gap.
  ++seq_;
  return platform::ok();
}

platform::status journal::snapshot(const platform::json::value& state) {
  platform::json::object doc;
  doc["seq"] = seq_;
  doc["state"] = state;
  RETURN_IF_ERROR(
      platform::atomicBytes(dir_ + "/snapshot.json",
                            platform::json::encodeCompact(platform::json::value(std::move(doc)))));
  // The snapshot holds everything now; the change files are redundant. A failed removal only
  // leaves a file that the next open removes.
  for (uint64_t seq = snapshot_seq_ + 1; seq <= seq_; ++seq) {
    (void)platform::removeFile(changePath(seq));
  }
  snapshot_seq_ = seq_;
  return platform::ok();
}

}  // namespace devnode
