#pragma once

// Browser pairing as the two sides see it: the code a browser shows (its request id, public key,
// expiry, proposed label and its signature over the pairing text) in its text form, the same text
// the QR code carries, and the phone's approval of it ("devices.pair_browser").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "client/caller.h"
#include "client/signed_request.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// The start of a code's text form.
inline constexpr std::string_view kBrowserCodePrefix = "marrowick-browser-1.";

struct browserCode {
  std::string request_id;  // unpadded Base64url of 32 random bytes
  std::string public_key;  // the browser's key text
  std::string expires;     // Unix seconds, decimal, exactly as signed
  std::string label;       // the proposed device label
  std::string signature;   // unpadded Base64url Ed25519 signature over the pairing text
};

// The code a browser holding `key` shows: what the web app makes with WebCrypto, here for tests
// and tools.
platform::result<browserCode> makeBrowserCode(const deviceKey& key, const std::string& request_id,
                                              std::string_view node_id, std::string_view app_id,
                                              int64_t expires, const std::string& label);

// The text form: the prefix, then the request id, the key, the expiry, the label as unpadded
// Base64url and the signature, separated by ".". Parsing ignores surrounding white space and
// refuses any other shape (the service checks the values themselves).
std::string formatBrowserCode(const browserCode& code);
platform::result<browserCode> parseBrowserCode(std::string_view text);

// The operation values of a code: request_id, public_key, expires, label, signature.
std::map<std::string, std::string> browserCodeValues(const browserCode& code);

// "devices.pair_browser" from a phone that manages the member's devices: {"updated": true}.
platform::result<platform::json::value> pairBrowser(caller& c, const browserCode& code);

}  // namespace client
