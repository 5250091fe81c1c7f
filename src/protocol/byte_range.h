#pragma once

// The one byte range a "/v1/file" request may ask for with its "Range" header, resolved against
// the file's size: the status to answer, the bytes to send and the "Content-Range" value.
//
// Pure functions of their input; no state.

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

struct byteRange {
  int status = 200;           // 200 (the whole file), 206 (a part) or 416 (not satisfiable)
  int64_t start = 0;          // the first byte to send
  int64_t end = -1;           // the last byte to send (start - 1 when there is none)
  std::string content_range;  // the "Content-Range" value; empty when none is sent
};

// Without a header: the whole file (200). A header is read as "bytes=A-B", else as "bytes=A-"
// (to the end); one of neither shape answers 416 without "Content-Range". A negative start, an end
// before the start or a start at or past the size answers 416 with "bytes */<size>". An end past
// the file is cut to its last byte; the part answers 206 with "bytes A-B/<size>". A negative
// size counts as 0.
byteRange resolveRange(std::string_view header, int64_t size);

}  // namespace protocol
