#pragma once

// Media types of file names, by extension.

#include <string>
#include <string_view>

namespace devnode {

// The media type of a file name's extension (case-insensitive), or "" when unknown.
std::string mediaTypeOf(std::string_view name);

}  // namespace devnode
