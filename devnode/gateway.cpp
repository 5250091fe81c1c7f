/*
 * Answers GET and HEAD requests for stored content as an anonymous caller. The request path is
 * decoded and turned into a store address, which is looked up, with a folder standing for its
 * index.html. The Range header then selects the bytes, and the body is read from the store by
 * content id and sent in pieces. Status and headers must be settled before the first body byte, so
 * errors found earlier get a proper status while later ones only end the body.
 */
#include "devnode/gateway.h"

#include <algorithm>
#include <optional>

#include "devnode/media.h"
#include "devnode/store.h"

namespace devnode {
namespace {

// Upper bound of one store read, so a large file is never held in memory whole. A body of 2.5 MiB
// takes at least three reads.
constexpr uint64_t kChunkBytes = uint64_t{1} << 20;

struct byteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class rangeOutcome { kWhole, kPartial, kUnsatisfiable };

std::optional<uint64_t> parseNumber(std::string_view s) {
  // Nineteen digits always fit in 64 bits (the largest is just under 10^19, the limit about 1.8 *
  // 10^19), so the loop can't overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Reads a Range header against a content of `size` bytes. Malformed headers and several
// ranges are ignored (the whole content is sent), as HTTP allows.
rangeOutcome parseRange(std::string_view header, uint64_t size, byteRange* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return rangeOutcome::kWhole;
  std::string_view ranges = header.substr(kPrefix.size());
  if (ranges.find(',') != std::string_view::npos) return rangeOutcome::kWhole;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return rangeOutcome::kWhole;
  std::string_view a = ranges.substr(0, dash);
  std::string_view b = ranges.substr(dash + 1);
  if (a.empty()) {
    // A suffix: the last n bytes.
    auto n = parseNumber(b);
    if (!n) return rangeOutcome::kWhole;
    if (*n == 0 || size == 0) return rangeOutcome::kUnsatisfiable;
    // A suffix longer than the content means all of it. With size 1000, "bytes=-200" gives 800 to
    // 999 and "bytes=-5000" gives 0 to 999.
    out->first = size - std::min(*n, size);
    out->last = size - 1;
    return rangeOutcome::kPartial;
  }
  auto first = parseNumber(a);
  if (!first) return rangeOutcome::kWhole;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    // A reversed range such as "bytes=5-2" is malformed, not unsatisfiable, so the whole content
    // is sent.
    if (!l || *l < *first) return rangeOutcome::kWhole;
    // An end past the content is cut back: with size 1000, "bytes=900-5000" gives 900 to 999.
    last = std::min(*l, last);
  }
  // With size 1000, "bytes=1000-" ends here. Empty content has no first byte, so every well-formed
  // range on it does too.
  if (*first >= size) return rangeOutcome::kUnsatisfiable;
  out->first = *first;
  out->last = last;
  return rangeOutcome::kPartial;
}

// Percent-decoding of a request path; nullopt for a bad escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign; "%4" at the end of the path is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Headers have to be set before writeHeader sends them. The content type replaces one set earlier,
// as in the 416 answer.
void plain(platform::http::responseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(text);
}

}  // namespace

bool isGatewayPath(std::string_view path) {
  return path.substr(0, 6) == "/ipfs/" || path.substr(0, 4) == "/vc/";
}

void serveGateway(store& s, platform::http::request& r, platform::http::responseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    plain(w, 405, "method not allowed\n");
    return;
  }
  auto path = percentDecode(platform::http::requestPath(r));
  if (!path) {
    plain(w, 400, "invalid path escape\n");
    return;
  }
  std::string address = path->substr(0, 4) == "/vc/" ? "vc://" + path->substr(4) : *path;
  caller anonymous;
  auto found = s.stat(anonymous, address);
  if (found && found->ref.isFolder()) {
    std::string index = address;
    // The slash is added only when missing, so "/ipfs/abc" and "/ipfs/abc/" lead to the same index
    // file.
    if (index.back() != '/') index += '/';
    found = s.stat(anonymous, index + "index.html");
  }
  if (!found) {
    const auto& e = found.error();
    int status = e.isPermissionDenied() ? 403 : e.isNotFound() ? 404 : 400;
    plain(w, status, e.text() + "\n");
    return;
  }
  const folderEntry& entry = *found;
  uint64_t size = entry.ref.size;
  std::string type = mediaTypeOf(entry.name);
  w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Etag", "\"" + entry.ref.cid + "\"");

  // Covers the whole content unless parseRange finds a partial range; the other outcomes leave it
  // untouched.
  byteRange range{0, size == 0 ? 0 : size - 1};
  int status = 200;
  switch (parseRange(r.header.get("Range"), size, &range)) {
    case rangeOutcome::kWhole:
      break;
    case rangeOutcome::kPartial:
      status = 206;
      w.header().set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + "/" + std::to_string(size));
      break;
    case rangeOutcome::kUnsatisfiable:
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      plain(w, 416, "requested range not satisfiable\n");
      return;
  }
  // Empty content needs its own case, as 0 to 0 inclusive would count as one byte.
  uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  // HEAD stops here, after the same status and headers, Content-Length included, that GET would
  // get.
  if (r.method == "HEAD") return;
  for (uint64_t offset = range.first; offset < range.first + length;) {
    uint64_t n = std::min(kChunkBytes, range.first + length - offset);
    auto chunk = s.readContent(entry.ref.cid, offset, n);
    // Headers are gone already: a failure can only cut the body short.
    if (!chunk || chunk->empty() || !w.write(*chunk) || w.clientGone()) return;
    // Advances by what was really read, so a short chunk leaves no gap. An empty chunk ends the
    // loop above, which would otherwise never finish.
    offset += chunk->size();
  }
}

}  // namespace devnode
