#pragma once

// Text encodings of binary data. Bytes are carried in std::string throughout the project.

#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string base64Encode(std::string_view data);
// Accepts only canonical padded standard Base64; anything else is an error.
result<std::string> base64Decode(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string base64UrlEncode(std::string_view data);
// Accepts unpadded URL-safe Base64 as Go's RawURLEncoding does: padding, "+", "/", line breaks
// and impossible lengths are errors; unused trailing bits are ignored (re-encode to compare).
result<std::string> base64UrlDecode(std::string_view text);

// Lower-case RFC 4648 Base32 without padding (the alphabet of version-1 content identifiers).
std::string base32Encode(std::string_view data);
// Accepts only lower-case digits without padding; impossible lengths are errors, unused trailing
// bits are ignored as Go's decoder ignores them.
result<std::string> base32Decode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view data);
// Accepts upper- and lower-case digits; odd lengths and other characters are errors.
result<std::string> hexDecode(std::string_view text);

// One UTF-8 sequence decoded as Go's utf8.DecodeRuneInString does it.
struct utf8Rune {
  char32_t code_point;  // U+FFFD when !valid
  size_t size;          // bytes consumed: 1..4; 1 for an invalid byte; 0 only for empty input
  bool valid;           // false for overlong forms, surrogates, values above U+10FFFF, truncation
};

// Decodes the sequence at the start of `text`. An invalid or truncated sequence consumes exactly
// one byte, so a loop over a string visits every invalid byte once.
utf8Rune decodeUtf8(std::string_view text);

// `text` without leading and trailing white space, as Unicode defines it (ASCII space, tab, line
// feed, vertical tab, form feed, carriage return, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), the set Go's strings.TrimSpace removes.
std::string_view trimSpace(std::string_view text);

}  // namespace platform
