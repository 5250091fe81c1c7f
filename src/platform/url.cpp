#include "platform/url.h"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace platform {

result<url> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return fail("parse \"" + std::string(text) + "\": " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  url out;
  out.scheme = std::string(u.scheme());
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.has_user_info = u.has_userinfo();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_address();
  } else {
    out.host = u.host();
  }
  out.port = std::string(u.port());
  out.path = u.path();
  out.has_query = u.has_query();
  out.query = std::string(u.encoded_query());
  out.has_fragment = u.has_fragment();
  return out;
}

}  // namespace platform
