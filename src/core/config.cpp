/*
 * Turns the configuration's JSON text into a config value, checks that value and writes it back as
 * JSON. Decoding tests only the JSON and the type of each field; the rules about values and
 * combinations sit in validateConfig, which readConfig does not call, so a caller has to run it
 * before relying on the settings. decodeConfig and writeConfig list the keys by hand. A new field
 * must be added to both, or a rewrite of the file loses it, as it does unknown keys.
 */
#include "core/config.h"

#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/url.h"

namespace core {

using platform::fail;
using platform::result;
using platform::status;
namespace json = platform::json;

std::string config::origin() const {
  // Browsers send an Origin header without a trailing slash, so a configured one would never
  // compare equal. A value made only of slashes ends as "".
  std::string out = public_url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

result<config> readConfig(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, platform::readFile(path));
  return decodeConfig(text);
}

result<config> decodeConfig(std::string_view text) {
  ASSIGN_OR_RETURN(json::value doc, json::parse(text));
  // A document that is just null passes here like an object; an array, string, number or boolean
  // is refused before any field is looked up.
  if (!doc.isObject() && !doc.isNull()) {
    return fail("json: cannot unmarshal a non-object into the configuration");
  }
  config c;
  // The first field that fails to decode ends the call with its error, so a half-filled config
  // never reaches the caller.
  RETURN_IF_ERROR(json::decodeField(doc, "review_enrollment", c.review_enrollment));
  RETURN_IF_ERROR(json::decodeField(doc, "app_version", c.app_version));
  RETURN_IF_ERROR(json::decodeField(doc, "transport", c.transport));
  RETURN_IF_ERROR(json::decodeField(doc, "listen", c.listen));
  RETURN_IF_ERROR(json::decodeField(doc, "public_url", c.public_url));
  RETURN_IF_ERROR(json::decodeField(doc, "tls_cert", c.tls_cert));
  RETURN_IF_ERROR(json::decodeField(doc, "tls_key", c.tls_key));
  RETURN_IF_ERROR(json::decodeField(doc, "state_dir", c.state_dir));
  RETURN_IF_ERROR(json::decodeField(doc, "tarnvel_root", c.tarnvel_root));
  RETURN_IF_ERROR(json::decodeField(doc, "tarnvel_binary", c.tarnvel_binary));
  RETURN_IF_ERROR(json::decodeField(doc, "upstream", c.upstream));
  RETURN_IF_ERROR(json::decodeField(doc, "node_id", c.node_id));
  RETURN_IF_ERROR(json::decodeField(doc, "app_id", c.app_id));
  RETURN_IF_ERROR(json::decodeField(doc, "private_right", c.private_right));
  RETURN_IF_ERROR(json::decodeField(doc, "web_root", c.web_root));
  RETURN_IF_ERROR(json::decodeField(doc, "photo_upload_url", c.photo_upload_url));
  RETURN_IF_ERROR(json::decodeField(doc, "photo_upload_listen", c.photo_upload_listen));
  RETURN_IF_ERROR(json::decodeField(doc, "photo_upload_tls_mode", c.photo_upload_tls_mode));
  RETURN_IF_ERROR(json::decodeField(doc, "photo_upload_acme_terms_accepted",
                                    c.photo_upload_acme_terms_accepted));
  RETURN_IF_ERROR(json::decodeField(doc, "photo_upload_tls_cert", c.photo_upload_tls_cert));
  RETURN_IF_ERROR(json::decodeField(doc, "photo_upload_tls_key", c.photo_upload_tls_key));
  RETURN_IF_ERROR(json::decodeField(doc, "isolated_upstream", c.isolated_upstream));
  RETURN_IF_ERROR(json::decodeField(doc, "upload_reserve_bytes", c.upload_reserve_bytes));
  return c;
}

namespace {

// Plain http passes too, but only with the node transport. The path may be empty or "/" and
// nothing more, because origin() strips slashes but would keep a longer path.
bool isHttpsOrigin(const config& c) {
  auto u = platform::parseUrl(c.public_url);
  if (!u) return false;
  bool scheme_ok = u->scheme == "https" || (c.isNodeTransport() && u->scheme == "http");
  return scheme_ok && !u->host.empty() && !u->has_user_info && !u->has_query && !u->has_fragment &&
         (u->path.empty() || u->path == "/");
}

// Only the two literal loopback addresses count: a name such as localhost is refused, as are other
// 127.x.x.x addresses. Port and path are left free. The IPv6 host is compared without brackets.
bool isLoopbackHttp(const std::string& upstream) {
  auto u = platform::parseUrl(upstream);
  if (!u) return false;
  return u->scheme == "http" && (u->host == "127.0.0.1" || u->host == "::1") && !u->has_user_info &&
         !u->has_query && !u->has_fragment;
}

}  // namespace

// The order decides which message is seen when several rules fail. Both URL checks also refuse
// empty text, which is why the completeness test further down does not name public_url or
// upstream.
status validateConfig(const config& c) {
  if (!c.transport.empty() && !c.isNodeTransport()) return fail("unknown household transport");
  if (!isHttpsOrigin(c)) return fail("public_url must be an HTTPS origin");
  if (!isLoopbackHttp(c.upstream)) return fail("upstream must be a loopback HTTP URL");
  // Node transport fixes the listen address and the right, and does not look at isolated_upstream.
  // Household mode leaves those two free but needs the flag, which is the operator's own
  // statement: no connection is made here to test it.
  if (c.isNodeTransport()) {
    if (c.listen != "127.0.0.1:4811" || c.private_right != 0) {
      return fail("Tarnvel transport requires loopback port 4811 and private_right 0");
    }
  } else if (!c.isolated_upstream) {
    return fail(
        "household mode requires Tarnvel RPC, /vc and IPFS routes isolated from clients; see "
        "README");
  }
  // The TLS files and the photo_upload_* settings may stay empty: they are not named here, and the
  // path check below skips empty values.
  if (c.state_dir.empty() || c.tarnvel_root.empty() || c.tarnvel_binary.empty() ||
      c.node_id.empty() || c.app_id.empty() || c.listen.empty()) {
    return fail("incomplete identity configuration");
  }
  // Local paths must name on Windows the file they name here.
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"state_dir", &c.state_dir},
      {"tarnvel_root", &c.tarnvel_root},
      {"tarnvel_binary", &c.tarnvel_binary},
      {"tls_cert", &c.tls_cert},
      {"tls_key", &c.tls_key},
      {"photo_upload_tls_cert", &c.photo_upload_tls_cert},
      {"photo_upload_tls_key", &c.photo_upload_tls_key},
  };
  for (const auto& [key, value] : paths) {
    if (!value->empty()) RETURN_IF_ERROR(platform::checkLocalPath(*value, key));
  }
  return platform::ok();
}

// A field is left out only while it holds its default, so decoding the result gives the same value
// again. The fields without a condition are written even when empty.
void writeConfig(json::writer& w, const config& c) {
  w.beginObject();
  if (c.review_enrollment) w.boolField("review_enrollment", true);
  if (!c.app_version.empty()) w.stringField("app_version", c.app_version);
  if (!c.transport.empty()) w.stringField("transport", c.transport);
  w.stringField("listen", c.listen);
  w.stringField("public_url", c.public_url);
  w.stringField("tls_cert", c.tls_cert);
  w.stringField("tls_key", c.tls_key);
  w.stringField("state_dir", c.state_dir);
  w.stringField("tarnvel_root", c.tarnvel_root);
  w.stringField("tarnvel_binary", c.tarnvel_binary);
  w.stringField("upstream", c.upstream);
  w.stringField("node_id", c.node_id);
  w.stringField("app_id", c.app_id);
  w.uintField("private_right", c.private_right);
  w.stringField("web_root", c.web_root);
  if (!c.photo_upload_url.empty()) w.stringField("photo_upload_url", c.photo_upload_url);
  if (!c.photo_upload_listen.empty()) w.stringField("photo_upload_listen", c.photo_upload_listen);
  if (!c.photo_upload_tls_mode.empty()) {
    w.stringField("photo_upload_tls_mode", c.photo_upload_tls_mode);
  }
  if (c.photo_upload_acme_terms_accepted) w.boolField("photo_upload_acme_terms_accepted", true);
  if (!c.photo_upload_tls_cert.empty()) {
    w.stringField("photo_upload_tls_cert", c.photo_upload_tls_cert);
  }
  if (!c.photo_upload_tls_key.empty())
    w.stringField("photo_upload_tls_key", c.photo_upload_tls_key);
  // Written even when false, unlike the two other flags, so the file shows the setting household
  // mode depends on.
  w.boolField("isolated_upstream", c.isolated_upstream);
  // 0 is left out and comes back as 0, which keeps the built-in reserve in force.
  if (c.upload_reserve_bytes != 0) w.uintField("upload_reserve_bytes", c.upload_reserve_bytes);
  w.endObject();
}

}  // namespace core
