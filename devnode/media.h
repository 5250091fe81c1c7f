#pragma once

// Media types of file names, by extension.

#include <cstddef>
#include <string>
#include <string_view>

namespace devnode {

// The media type of a file name's extension (case-insensitive), or "" when unknown.
std::string mediaTypeOf(std::string_view name);

// How many first bytes of a file sniffMediaType looks at.
inline constexpr size_t kSniffBytes = 512;

// The media type told by a file's first bytes, in the manner of the WHATWG sniffing rules as Go's
// http.DetectContentType applies them: known signatures (images, PDF, audio, video, archives,
// HTML), else "text/plain; charset=utf-8" for text without control bytes, else
// "application/octet-stream".
std::string sniffMediaType(std::string_view head);

}  // namespace devnode
