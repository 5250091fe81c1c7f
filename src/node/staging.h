#pragma once

// Staging trees in the node's own file tree: the folder of one share link
// ("/marrowick-shares/<token>") and the union tree in which a folder of a member's catalog is
// rebuilt ("/marrowick-unions/<member id>/<random id>"). Content is copied in and folders are
// made without flushing; the tree is flushed once at the end, which gives it one content
// identifier. The operations themselves are members of `runtimeImpl` (they run the node
// executable and call the node); this header holds the path rule and the texts they fail with.

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace node {

inline constexpr std::string_view kSharesRoot = "marrowick-shares";
inline constexpr std::string_view kUnionsRoot = "marrowick-unions";

inline constexpr std::string_view kInvalidStagingPath = "invalid share staging path";
inline constexpr std::string_view kInvalidStagingDirectory = "invalid share staging directory";
inline constexpr std::string_view kInvalidStagingCopy = "invalid share staging copy";
inline constexpr std::string_view kInvalidStagingFlush = "invalid share staging flush";
inline constexpr std::string_view kStagingLookupFailed = "share staging lookup failed";
inline constexpr std::string_view kStagingMkdirFailed = "share staging directory creation failed";
inline constexpr std::string_view kStagingUnverified = "share staging tree could not be verified";
inline constexpr std::string_view kInvalidCleanupPath = "invalid content cleanup path";
inline constexpr std::string_view kCleanupLookupFailed = "content cleanup lookup failed";
inline constexpr std::string_view kCleanupFailed = "content staging cleanup failed";

// The elements of a staging path: it must be canonical ("/" followed by its non-empty elements
// joined by "/", none "." or "..", no backslash or NUL) and begin with "marrowick-shares" or
// "marrowick-unions". Anything else is "invalid share staging path".
platform::result<std::vector<std::string>> shareStagingParts(std::string_view path);

}  // namespace node
