#pragma once

// Content identifiers: CIDv1 texts, i.e. the multibase prefix "b" followed by lower-case Base32
// without padding of: the version 1, the content's codec as a varint, and a SHA-256 multihash
// (0x12, 0x20, the 32-byte digest). Identical content always gives the identical identifier.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace devnode {

// What a content identifier names. Files are stored with the raw codec (their bytes as they
// are); folders with the DAG-JSON codec over the canonical encoding of their entries (tree.h).
enum class contentKind { kFile, kFolder };

inline constexpr uint64_t kRawCodec = 0x55;
inline constexpr uint64_t kDagJsonCodec = 0x0129;

// The identifier of `bytes` stored as `kind`.
std::string makeCid(contentKind kind, std::string_view bytes);

// Decodes an identifier made by makeCid; anything else (another version, codec or hash, bad
// Base32, trailing bytes) fails with "invalid content id: <text>".
platform::result<contentKind> cidKind(std::string_view text);

// The shape test: "b" followed by 9..127 characters of the lower-case Base32 alphabet.
bool looksLikeCid(std::string_view text);

}  // namespace devnode
