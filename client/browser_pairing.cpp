/*
 * Turns a signed pairing code into text and back, then into the values of an operation.
 * makeBrowserCode signs the fields, formatBrowserCode joins them with dots, parseBrowserCode
 * splits them again and pairBrowser sends them through the caller. Parsing judges shape only: it
 * neither verifies the signature nor compares the expiry with the clock.
 */
#include "client/browser_pairing.h"

#include <vector>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "protocol/operations.h"

namespace client {

using platform::error;
using platform::result;

namespace {

// Accepts the unpadded Base64url alphabet, which decimal digits also fit, so one test serves all
// five fields. An empty field fails, so a code needs a non-empty label to be read back.
bool isCodeField(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

result<browserCode> makeBrowserCode(const deviceKey& key, const std::string& request_id,
                                    std::string_view node_id, std::string_view app_id,
                                    int64_t expires, const std::string& label) {
  browserCode code;
  code.request_id = request_id;
  code.public_key = key.keyText();
  code.expires = std::to_string(expires);
  code.label = label;
  // The signature covers the label unencoded and the expiry as the decimal string kept in the
  // code, so both must be passed on unaltered.
  std::string text = protocol::browserPairingText(code.request_id, node_id, app_id, code.public_key,
                                                  code.expires, code.label);
  ASSIGN_OR_RETURN(std::string signature, platform::crypto::ed25519Sign(key.seed, text));
  code.signature = platform::base64UrlEncode(signature);
  return code;
}

std::string formatBrowserCode(const browserCode& code) {
  return std::string(kBrowserCodePrefix) + code.request_id + "." + code.public_key + "." +
         code.expires + "." + platform::base64UrlEncode(code.label) + "." + code.signature;
}

result<browserCode> parseBrowserCode(std::string_view text) {
  const error bad("not a browser pairing code: copy the whole text the browser shows");
  text = platform::trimSpace(text);
  if (!text.starts_with(kBrowserCodePrefix)) return bad;
  text.remove_prefix(kBrowserCodePrefix.size());
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    // For "a.b" the first pass takes "a" and moves start to 2; the second finds no dot and takes
    // "b". A trailing dot yields an empty last field, refused below.
    fields.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields.size() != 5) return bad;
  for (std::string_view f : fields) {
    if (!isCodeField(f)) return bad;
  }
  auto label = platform::base64UrlDecode(fields[3]);
  if (!label) return bad;
  browserCode code;
  code.request_id = std::string(fields[0]);
  code.public_key = std::string(fields[1]);
  code.expires = std::string(fields[2]);
  code.label = std::move(*label);
  code.signature = std::string(fields[4]);
  return code;
}

std::map<std::string, std::string> browserCodeValues(const browserCode& code) {
  return {{"request_id", code.request_id},
          {"public_key", code.public_key},
          {"expires", code.expires},
          {"label", code.label},
          {"signature", code.signature}};
}

result<platform::json::value> pairBrowser(caller& c, const browserCode& code) {
  return c.call("devices.pair_browser", browserCodeValues(code));
}

}  // namespace client
