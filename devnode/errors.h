#pragma once

// Error texts of the node's RPC surface that callers recognise by their exact text.

#include <string>
#include <utility>

#include "platform/status.h"

namespace devnode {

// A refused access: anonymous callers and other users' sessions on private containers.
inline constexpr char kPermissionDenied[] = "1101:Permission denied";
// An unknown, expired or (by fault injection) distrusted session.
inline constexpr char kSessionNotSafe[] = "2:session id is not safe!";

inline platform::error permissionDenied() {
  return platform::error(kPermissionDenied, platform::errorKind::kPermissionDenied);
}
inline platform::error sessionNotSafe() {
  return platform::error(kSessionNotSafe);
}
inline platform::error notFound(std::string text) {
  return platform::error(std::move(text), platform::errorKind::kNotFound);
}

}  // namespace devnode
