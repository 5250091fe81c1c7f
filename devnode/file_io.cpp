/*
 * Reads, writes and resizes local files at given offsets through standard streams and
 * std::filesystem, reporting failures as error values. Both modifying functions first make sure
 * that the file exists, and a write past the end goes through resizeFile before any data is
 * written. No locks are taken here, so the size check and the access that follows it are separate
 * steps.
 */
#include "devnode/file_io.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/fs.h"

namespace devnode {
namespace {

platform::error ioError(std::string_view op, const std::string& path, std::string_view reason) {
  return platform::error(std::string(op) + " " + path + ": " + std::string(reason));
}

// Only a missing file gets the not-found kind, so callers can tell it from other failures without
// reading the text.
platform::error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  auto kind = ec == std::errc::no_such_file_or_directory ? platform::errorKind::kNotFound
                                                         : platform::errorKind::kGeneric;
  return platform::error(std::string(op) + " " + path + ": " + ec.message(), kind);
}

// Creates an empty file when `path` does not exist yet, with the project's file mode.
platform::status ensureFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return platform::ok();
  auto created = platform::createExclusive(path, "", 0600);
  // The file may appear between the check and the creation; that is as good as having created it.
  if (!created && !created.error().isAlreadyExists()) return created.error();
  return platform::ok();
}

}  // namespace

platform::result<std::string> readRange(const std::string& path, uint64_t offset, uint64_t count) {
  ASSIGN_OR_RETURN(uint64_t size, fileSize(path));
  if (offset >= size || count == 0) return std::string();
  // Subtracting can't wrap, since offset is below size here, whereas offset + count could. With
  // size 10, offset 8 and count 5, n is 2.
  uint64_t n = std::min(count, size - offset);
  std::ifstream in(path, std::ios::binary);
  if (!in) return ioError("open", path, "cannot open for reading");
  std::string out(n, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(n));
  // Keeps just the bytes that arrived, in case the file shrank after its size was taken. Such a
  // short read isn't an error; only bad() is.
  out.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) return ioError("read", path, "read failed");
  return out;
}

platform::status writeAt(const std::string& path, std::string_view data, uint64_t offset) {
  RETURN_IF_ERROR(ensureFile(path));
  ASSIGN_OR_RETURN(uint64_t size, fileSize(path));
  // Extend first so that the write position exists; the filesystem fills the gap with zeros.
  if (offset > size) RETURN_IF_ERROR(resizeFile(path, offset));
  // Opening with both in and out keeps the existing content, where out alone would truncate it.
  // This mode doesn't create files, hence ensureFile above.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return ioError("open", path, "cannot open for writing");
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Pushes out the stream's buffer so that a failed write shows in the check below.
  out.flush();
  if (!out) return ioError("write", path, "write failed");
  return platform::ok();
}

platform::status resizeFile(const std::string& path, uint64_t size) {
  RETURN_IF_ERROR(ensureFile(path));
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  if (ec) return fsError("truncate", path, ec);
  return platform::ok();
}

platform::result<uint64_t> fileSize(const std::string& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fsError("stat", path, ec);
  return size;
}

}  // namespace devnode
