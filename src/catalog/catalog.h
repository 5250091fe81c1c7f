#pragma once

// A member's drive as catalog records: the object, receipt and delivery records, catalog IDs,
// the exact text encoding of every row of the catalog container, and the read-side primitives
// shared by the index and by transactions (looking up, resolving a drive path, building an
// object's path back from its ancestry, and the JSON view devices receive).
//
// The row encodings are a stored format: decoding enforces every invariant of a stored object,
// and nothing is written that would not decode again. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/node_rpc.h"
#include "platform/json.h"
#include "platform/status.h"

namespace catalog {

using platform::result;
using platform::status;

inline constexpr std::string_view kFilesArea = "files";
inline constexpr std::string_view kBackupsArea = "backups";
inline constexpr std::string_view kRootPrefix = "root:";

// Errors of this layer.
inline constexpr std::string_view kInvalidObject = "invalid catalog object";
inline constexpr std::string_view kInvalidReceipt = "invalid catalog receipt";
inline constexpr std::string_view kNotFound = "marrowick.file.not_found";
inline constexpr std::string_view kInvalidAncestry = "invalid catalog ancestry";
inline constexpr std::string_view kReceiptReused = "operation ID reused with different input";

// Longest ancestry a path is built through (names collected without reaching a root).
inline constexpr int kMaxAncestry = 257;

// One file or folder of a drive.
struct catalogObject {
  std::string id;      // compact catalog ID ("n" + base 36 of its sequence number)
  std::string parent;  // the containing folder's ID; "" only for an orphaned trashed object
  std::string area;    // "files" or "backups"
  std::string name;    // a clean name (equal to core::cleanName of itself)
  std::string kind;    // "folder", "image", "video", "audio", "pdf" or "file"
  std::string cid;     // content of a file; "" exactly for folders
  int64_t size = 0;
  uint64_t revision = 0;  // revision of the transaction that last stored it
  int64_t created = 0;    // Unix seconds
  int64_t modified = 0;   // Unix seconds
  bool trash = false;         // the top object of a trashed subtree
  std::string original_path;  // its drive path when trashed; "" exactly when not trashed

  bool isFolder() const { return kind == "folder"; }
  friend bool operator==(const catalogObject&, const catalogObject&) = default;
};

// The remembered reply of one operation, under its operation ID.
struct catalogReceipt {
  int64_t expires = 0;      // Unix seconds after which it no longer counts
  std::string fingerprint;  // digest of the operation's input; may be empty
  std::string result;       // the JSON text of the reply object

  // The stored reply decoded as a JSON object.
  platform::result<platform::json::value> decodedResult() const;
};

// A file that arrived through a share link and waits for its owner.
struct catalogDelivery {
  std::string path;  // "/.marrowick-pending/" + token + "/" + name; also the row's field
  std::string token;
  std::string cid;
  std::string name;
  int64_t size = 0;
  int64_t arrived = 0;  // Unix seconds

  friend bool operator==(const catalogDelivery&, const catalogDelivery&) = default;
};

// One row as the node's hash scan gives it.
using catalogPair = node::hashPair;

// ----- IDs and numbers

// Base 36 (digits, then lower-case letters) of a number; a minus sign for negative values.
std::string formatBase36(uint64_t n);
std::string formatSigned36(int64_t n);
// Parse as Go's strconv does for base 36: letters of either case, an optional sign for the
// signed form; nullopt for anything else or a value out of range.
std::optional<uint64_t> parseUnsigned36(std::string_view text);
std::optional<int64_t> parseSigned36(std::string_view text);

// Whether `id` is a stored object's ID: "n" + canonical base 36 of a number above 0.
bool compactCatalogID(std::string_view id);
// "n" + base 36 of `seq`.
std::string catalogID(uint64_t seq);
// The number behind the "n" of an ID read as base 36; 0 when it does not read.
uint64_t catalogSequence(std::string_view id);
// "root:" + area.
std::string rootID(std::string_view area);
// The synthesized root folder of `id` ("root:" + area), or nullopt for other IDs.
std::optional<catalogObject> rootObject(std::string_view id);

// A value of a node row as text: nothing gives "", a text is taken unchanged, anything else is
// its default printed form.
std::string catalogString(const node::hvalue& value);

// ----- Rows

std::string catalogEncodeObject(const catalogObject& object);
// Fails with "invalid catalog object".
result<catalogObject> catalogDecodeObject(std::string_view id, std::string_view text);
// Whether an object holds every invariant of a stored object (so that it decodes again).
bool validCatalogObject(const catalogObject& object);

std::string catalogEncodeReceipt(const catalogReceipt& receipt);
// Fails with "invalid catalog receipt".
result<catalogReceipt> catalogDecodeReceipt(std::string_view text);

// The JSON text of a delivery row, and its decoding (which checks only the shape: the loader
// checks the path and the content identifier).
std::string catalogEncodeDelivery(const catalogDelivery& delivery);
result<catalogDelivery> catalogDecodeDelivery(std::string_view text);

// ----- Reading

// What the index and a transaction share. Implementations say their own thread-safety.
class catalogReader {
 public:
  virtual ~catalogReader() = default;
  // The object, the synthesized root for "root:" + area, or "marrowick.file.not_found".
  virtual result<catalogObject> object(std::string_view id) const = 0;
  // The ID listed under `name` in folder `parent`; "" when there is none.
  virtual std::string child(std::string_view parent, std::string_view name) const = 0;
  // The IDs of the folder's live children, ordered by name (byte order).
  virtual std::vector<std::string> childIDs(std::string_view parent) const = 0;
};

// The object at a drive path of `area`: a trash path ("/.marrowick-trash/<id>/...") or a clean
// path from the area's root. Fails with "marrowick.file.not_found" or "invalid path".
result<catalogObject> catalogResolve(const catalogReader& reader, std::string_view area,
                                     std::string_view path);
// The object's drive path from its ancestry: "/a/b", or "/.marrowick-trash/<id>/..." inside the
// trash. Fails with "invalid catalog ancestry" or a lookup's error. Iterative.
result<std::string> catalogPath(const catalogReader& reader, const catalogObject& object);
// The JSON view of an object that devices receive.
result<platform::json::value> catalogView(const catalogReader& reader,
                                          const catalogObject& object);

// Unix seconds as RFC 3339 in UTC with whole seconds ("2023-11-14T22:13:20Z").
std::string rfc3339(int64_t seconds);

// The lower-cased form of a name that searches compare with (ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic letters).
std::string foldName(std::string_view name);

}  // namespace catalog
