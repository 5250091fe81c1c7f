/*
 * Builds and checks the identifiers that name stored content. Making one hashes the bytes and puts
 * a prefix for the kind before the digest; decoding rebuilds that same prefix for each kind and
 * compares, so both directions change together. The shape test is a cheap filter that decodes
 * nothing.
 */
#include "devnode/cid.h"

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace devnode {
namespace {

// Writes seven bits a byte, lowest first, with the high bit set on all but the last: 0x0129
// becomes 0xa9 0x02, while 0x55 stays one byte.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t codecOf(contentKind kind) {
  return kind == contentKind::kFile ? kRawCodec : kDagJsonCodec;
}

std::string prefixFor(contentKind kind) {
  std::string prefix;
  appendVarint(prefix, 1);  // CID version
  appendVarint(prefix, codecOf(kind));
  prefix.push_back(0x12);  // sha2-256
  prefix.push_back(0x20);  // 32 bytes
  return prefix;
}

}  // namespace

std::string makeCid(contentKind kind, std::string_view bytes) {
  // Appended rather than `"b" + text`, which gcc 12's -Wrestrict misreads in optimised builds.
  std::string cid = "b";
  cid += platform::base32Encode(prefixFor(kind) + platform::crypto::sha256(bytes));
  return cid;
}

platform::result<contentKind> cidKind(std::string_view text) {
  platform::error invalid("invalid content id: " + std::string(text));
  if (!looksLikeCid(text)) return invalid;
  auto raw = platform::base32Decode(text.substr(1));
  // The decoder ignores unused trailing bits; only the canonical spelling is accepted.
  if (!raw || platform::base32Encode(*raw) != text.substr(1)) return invalid;
  for (contentKind kind : {contentKind::kFile, contentKind::kFolder}) {
    std::string prefix = prefixFor(kind);
    // The exact size is checked too, so a short digest or extra bytes after it fail.
    if (raw->size() == prefix.size() + 32 && raw->compare(0, prefix.size(), prefix) == 0) {
      return kind;
    }
  }
  return invalid;
}

bool looksLikeCid(std::string_view text) {
  if (text.size() < 10 || text.size() > 128 || text[0] != 'b') return false;
  for (char c : text.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace devnode
