#pragma once

// Random access to local files: the few operations the store needs beyond platform/fs.h's
// whole-file reads and atomic replacement (ranged reads of stored content, in-place writes of a
// container's working file). Error texts follow platform/fs.h's "op path: reason" shape.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace devnode {

// Up to `count` bytes from `offset`; fewer (possibly none) when the file ends first.
platform::result<std::string> readRange(const std::string& path, uint64_t offset, uint64_t count);

// Writes `data` at `offset`, creating the file (mode 0600) when absent; a gap past the old end
// reads as zero bytes. Not flushed to stable storage: the working files it serves are mutable
// scratch space whose published form goes through atomic writes.
platform::status writeAt(const std::string& path, std::string_view data, uint64_t offset);

// Cuts or extends the file to `size` bytes, creating it when absent.
platform::status resizeFile(const std::string& path, uint64_t size);

// The size of a regular file.
platform::result<uint64_t> fileSize(const std::string& path);

}  // namespace devnode
