#pragma once

// URL parsing (RFC 3986 references, as Go's net/url reads absolute URLs).

#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

struct url {
  std::string scheme;  // lower-case
  bool has_user_info = false;
  std::string host;  // without brackets for IPv6 literals, without the port
  std::string port;  // "" when absent
  std::string path;  // percent-decoded
  bool has_query = false;
  std::string query;  // encoded, without "?"
  bool has_fragment = false;
};

// Parses an absolute or relative URL reference; fails on malformed text.
result<url> parseUrl(std::string_view text);

}  // namespace platform
