/*
 * Splits a URL reference into the fields of `url` with Boost.URL, after refusing hosts that hide
 * ASCII characters behind escapes. Host and path come out decoded, while the query stays encoded
 * so that an escaped "&" remains distinct from a separator.
 */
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
  // As Go does, a host may escape only non-ASCII bytes (and "%" itself): "127.0.0.%31" must not
  // read as "127.0.0.1".
  std::string_view host = u.encoded_host();
  for (size_t at = host.find('%'); at != std::string_view::npos; at = host.find('%', at + 1)) {
    std::string_view escape = host.substr(at, 3);
    // A first hex digit below 8 means an ASCII byte: "%31" is refused, "%C3" passes.
    if (escape.size() == 3 && escape[1] < '8' && escape != "%25") {
      return fail("parse \"" + std::string(text) + "\": invalid URL escape \"" +
                  std::string(escape) + "\"");
    }
  }
  url out;
  out.scheme = std::string(u.scheme());
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.has_user_info = u.has_userinfo();
  // host_address() leaves out the brackets: "[::1]" gives "::1".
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
