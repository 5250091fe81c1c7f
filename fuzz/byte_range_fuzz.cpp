// Feeds arbitrary "Range" headers, against file sizes taken from the input, to the range reader
// of "/v1/file". Whatever the header, the answer is 200, 206 or 416; a 206 names bytes inside the
// file and says so in its "Content-Range"; a 416 names none; a 200 comes only without a header.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/byte_range.h"

namespace {

void check(std::string_view header, int64_t size) {
  protocol::byteRange r = protocol::resolveRange(header, size);
  int64_t length = size < 0 ? 0 : size;
  switch (r.status) {
    case 200:
      if (!header.empty() || r.start != 0 || r.end != length - 1 || !r.content_range.empty()) {
        __builtin_trap();
      }
      break;
    case 206:
      if (header.empty() || r.start < 0 || r.end < r.start || r.end >= length) __builtin_trap();
      if (r.content_range != fmt::format("bytes {}-{}/{}", r.start, r.end, length)) {
        __builtin_trap();
      }
      // The header names the first byte sent.
      if (header.find(std::to_string(r.start)) == std::string_view::npos) __builtin_trap();
      break;
    case 416:
      if (header.empty() || r.end >= r.start) __builtin_trap();
      if (!r.content_range.empty() && r.content_range != fmt::format("bytes */{}", length)) {
        __builtin_trap();
      }
      break;
    default:
      __builtin_trap();
  }
}

}  // namespace

// The first 8 bytes (when there are so many) give the size; the rest is the header. Each header
// is also tried against a few sizes around the edges.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t file_size = 10;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    data += 8;
    size -= 8;
  }
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (int64_t s : {file_size, int64_t{0}, int64_t{1}, int64_t{10}, INT64_MAX}) check(header, s);
  return 0;
}
