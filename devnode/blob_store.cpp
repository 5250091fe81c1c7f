/*
 * Keeps each blob in its own file, whose name is the hash-based identifier of its bytes. Writing
 * derives the identifier first and skips the write if that file is there; lookups go through one
 * check that refuses malformed identifiers before a path is built from them. No index is kept, so
 * totals come from walking the folder.
 */
#include "devnode/blob_store.h"

#include <filesystem>
#include <system_error>

#include "devnode/errors.h"
#include "devnode/file_io.h"
#include "platform/fs.h"

namespace devnode {

blobStore::blobStore(std::string dir) : dir_(std::move(dir)) {}

// For an identifier ending in "xyz" the folder is "xy". The final character, which holds only the
// leftover bits of the Base32 text and so takes few values, is left out. Needs at least three
// characters, which looksLikeCid ensures.
std::string blobStore::pathOf(std::string_view cid) const {
  // The last characters vary most; two of them give 1024 shard folders.
  std::string shard(cid.substr(cid.size() - 3, 2));
  return dir_ + "/" + shard + "/" + std::string(cid);
}

platform::result<std::string> blobStore::existingPath(std::string_view cid) const {
  if (!looksLikeCid(cid)) return platform::error("invalid content id: " + std::string(cid));
  std::string path = pathOf(cid);
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(path));
  if (type != platform::fileType::kRegular) {
    return notFound("content not found: " + std::string(cid));
  }
  return path;
}

platform::result<std::string> blobStore::put(contentKind kind, std::string_view bytes) {
  std::string cid = makeCid(kind, bytes);
  std::string path = pathOf(cid);
  ASSIGN_OR_RETURN(platform::fileType type, platform::statType(path));
  // The name is the hash of the bytes, so a file found here is neither compared nor rewritten.
  if (type == platform::fileType::kRegular) return cid;
  RETURN_IF_ERROR(platform::makeDirectories(path.substr(0, path.rfind('/')), 0700));
  // Two writers of the same content both replace the file with identical bytes: harmless.
  RETURN_IF_ERROR(platform::atomicBytes(path, bytes));
  return cid;
}

platform::result<std::string> blobStore::read(std::string_view cid) const {
  ASSIGN_OR_RETURN(std::string path, existingPath(cid));
  return platform::readFile(path);
}

platform::result<std::string> blobStore::readRange(std::string_view cid, uint64_t offset,
                                                   uint64_t count) const {
  ASSIGN_OR_RETURN(std::string path, existingPath(cid));
  // Qualified, because the plain name would find this member function instead of the free function
  // that takes a path.
  return devnode::readRange(path, offset, count);
}

platform::result<uint64_t> blobStore::size(std::string_view cid) const {
  ASSIGN_OR_RETURN(std::string path, existingPath(cid));
  return fileSize(path);
}

bool blobStore::has(std::string_view cid) const {
  // A failed file check also counts as absent.
  return existingPath(cid).has_value();
}

platform::result<repoUsage> blobStore::usage() const {
  repoUsage usage;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator end;
  for (std::filesystem::recursive_directory_iterator it(dir_, ec); !ec && it != end;
       it.increment(ec)) {
    std::error_code entry_ec;
    // Leftover temporary files of interrupted writes are not content.
    if (!it->is_regular_file(entry_ec) || !looksLikeCid(it->path().filename().string())) continue;
    uint64_t size = it->file_size(entry_ec);
    if (entry_ec) continue;  // removed meanwhile
    usage.bytes += size;
    ++usage.objects;
  }
  if (ec) return platform::error("list " + dir_ + ": " + ec.message());
  return usage;
}

}  // namespace devnode
