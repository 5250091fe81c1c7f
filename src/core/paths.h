#pragma once

// The drive's path and name grammar, shared by every layer that accepts a path, a name or a content
// identifier from outside (and by the state validation, which refuses damaged share records).
// Pure functions; thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace core {

// First segments that no ordinary object may use: the trash and the pending-delivery trees.
inline constexpr std::string_view kTrashFolder = ".marrowick-trash";
inline constexpr std::string_view kPendingFolder = ".marrowick-pending";
inline constexpr std::string_view kTrashPrefix = "/.marrowick-trash/";

// Splits on "/" dropping empty pieces; "invalid path" for a NUL, a backslash, "." or "..".
platform::result<std::vector<std::string>> splitCleanPath(std::string_view value);

// "", "root" and "/" give "/"; otherwise "/" + the clean segments. "invalid directory" when
// splitting fails, nothing is left, or the first segment is reserved.
platform::result<std::string> normalizeDirectory(std::string_view value);

// As normalizeDirectory, but the root forms "", "root" and "/" are refused; every failure is
// "invalid path".
platform::result<std::string> normalizeObjectPath(std::string_view value);

// The object a request names: its "path" value, or "object_id" when that is empty. A path into
// the trash is checked as a trash path ("invalid trash path"), any other as an object path.
platform::result<std::string> objectPath(const std::map<std::string, std::string>& values);

// True when `path` is already a normalized object path (normalizing it changes nothing).
bool isObjectPath(std::string_view path);
// True when `path` is already a normalized folder path ("/" included).
bool isDirectoryPath(std::string_view path);

// Lexical cleaning of a slash-separated path: repeated slashes collapsed, "." removed, ".."
// resolved against the previous segment, no trailing slash (except for "/"); "" gives ".".
std::string cleanPath(std::string_view path);

// The text before the last "/"; "root" when that is empty or "/".
std::string parentID(std::string_view path);

// The lower-cased text after the last "." of `name`; "" when there is none or it ends the name.
std::string extension(std::string_view name);

// "folder", "image", "video", "audio", "pdf" or "file".
std::string kindOf(std::string_view name, bool is_folder, std::string_view requested);

// The media type of a name by its extension ("inode/directory" for folders).
std::string mediaTypeOf(std::string_view name, std::string_view kind);

// Decodes %XX escapes ("+" stays "+"); "invalid escape" for a "%" without two hex digits.
platform::result<std::string> percentDecode(std::string_view value);

// A decimal signed 64-bit integer, or `fallback` for anything else (no space trimmed).
int64_t parseInt64(std::string_view value, int64_t fallback);

// The cleaned form of a file or folder name, or "" when the name is not acceptable.
std::string cleanName(std::string_view value);

// "n" + canonical lower-case base 36 of a positive 64-bit number: a stored catalog object's id.
bool isCompactCatalogID(std::string_view id);

// "/.marrowick-trash/" + one token (an id token or the percent-encoded original path);
// "invalid trash path" otherwise.
platform::result<std::string> normalizeTrashPath(std::string_view value);

// A path a file ticket may name: absolute, at most 4096 bytes, no NUL or backslash, not "/", no
// "." or ".." segment and no segment beginning ".marrowick-" (empty segments are allowed).
bool validPath(std::string_view path);

// A content identifier as the node writes them: version 0 ("Qm" + 44 base58btc characters) or
// version 1 ("b" + base32 or "z" + base58btc, 10 to 128 characters). Not decoded.
bool validSharedCID(std::string_view cid);

// Exactly 64 lower-case hexadecimal characters (a SHA-256 digest as text).
bool isDigestText(std::string_view text);

}  // namespace core
