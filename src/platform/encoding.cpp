/*
 * Converts bytes to and from Base64, Base32 and hexadecimal text, and trims white space by
 * decoding UTF-8 one sequence at a time. Both Base64 variants share one encoder and one digit
 * decoder, and differ in alphabet, padding and strictness. The Base64 and Base32 decoders look
 * digits up in tables built at compile time from the same alphabets the encoders index, so the two
 * directions cannot drift apart. Decoders stop at the first bad digit and return an error in place
 * of partial output. Nothing is kept between calls.
 */
#include "platform/encoding.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kHexLower = "0123456789abcdef";

// Lies above every digit value (at most 63) and has its two top bits set, which the combined test
// in base64DecodeDigits relies on.
constexpr uint8_t kInvalid = 0xff;

// Reverse lookup table of an alphabet: character -> digit value, kInvalid elsewhere.
constexpr std::array<uint8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  // Without this fill the zeroed entries would read as digit 0, and foreign characters would
  // decode silently.
  for (auto& entry : table) entry = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kBase64StdReverse = reverseTable(kBase64Std);
constexpr std::array<uint8_t, 256> kBase64UrlReverse = reverseTable(kBase64Url);
constexpr std::array<uint8_t, 256> kBase32Reverse = reverseTable(kBase32Lower);

std::string base64EncodeWith(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, so appending the partial group needs no new allocation: 4 bytes
  // reserve 8 characters, of which the resize below fills 4.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole groups are written into place; the last, partial one is appended.
  out.resize(data.size() / 3 * 4);
  char* to = out.data();
  for (; i + 3 <= data.size(); i += 3) {
    // Going through uint8_t first matters where char is signed: a byte such as 0xff would
    // otherwise sign-extend and overwrite the higher bits of the group.
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8 |
                     static_cast<uint8_t>(data[i + 2]);
    *to++ = alphabet[group >> 18 & 0x3f];
    *to++ = alphabet[group >> 12 & 0x3f];
    *to++ = alphabet[group >> 6 & 0x3f];
    *to++ = alphabet[group & 0x3f];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing ones count as zero bits. The single byte "M" (0x4d)
  // gives digits 19 and 16, hence "TQ", or "TQ==" with padding.
  uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
  if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
  out += alphabet[group >> 18 & 0x3f];
  out += alphabet[group >> 12 & 0x3f];
  if (rest == 2) out += alphabet[group >> 6 & 0x3f];
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

// Decodes unpadded Base64 digits. `strict` rejects non-zero unused bits in the last digit.
result<std::string> base64DecodeDigits(std::string_view text,
                                       const std::array<uint8_t, 256>& reverse, bool strict) {
  // A digit carries 6 bits, so a lone last digit cannot fill a byte; two left over give one byte
  // and three give two.
  if (text.size() % 4 == 1) {
    return fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  // Whole groups of four digits first, three bytes each (the bulk of a large chunk), then the
  // digits of a last partial group one by one.
  size_t whole = text.size() / 4 * 4;
  std::string out(whole / 4 * 3, '\0');
  char* to = out.data();
  for (size_t i = 0; i < whole; i += 4) {
    uint32_t a = reverse[static_cast<uint8_t>(text[i])];
    uint32_t b = reverse[static_cast<uint8_t>(text[i + 1])];
    uint32_t c = reverse[static_cast<uint8_t>(text[i + 2])];
    uint32_t d = reverse[static_cast<uint8_t>(text[i + 3])];
    // One test covers all four digits, since valid values fit in 6 bits. When it fires, the scan
    // below is certain to stop inside this group.
    if (((a | b | c | d) & ~uint32_t{0x3f}) != 0) {  // a digit is kInvalid
      size_t bad = i;
      while (reverse[static_cast<uint8_t>(text[bad])] != kInvalid) ++bad;
      return fail("illegal base64 data at input byte " + std::to_string(bad));
    }
    uint32_t group = a << 18 | b << 12 | c << 6 | d;
    *to++ = static_cast<char>(group >> 16);
    *to++ = static_cast<char>(group >> 8 & 0xff);
    *to++ = static_cast<char>(group & 0xff);
  }
  uint32_t bits = 0;
  int nbits = 0;
  for (size_t i = whole; i < text.size(); ++i) {
    uint8_t digit = reverse[static_cast<uint8_t>(text[i])];
    if (digit == kInvalid) {
      return fail("illegal base64 data at input byte " + std::to_string(i));
    }
    // `bits` holds only the bits not yet written out. For "TQ", 19 and 16 make 12 bits: the upper
    // 8 are 0x4d and the 4 left over are zero.
    bits = bits << 6 | digit;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>(bits >> nbits & 0xff);
      bits &= (1u << nbits) - 1;
    }
  }
  // "TR" would decode to the same byte as "TQ" but leaves a 1 in the unused bits. Rejecting it
  // gives each byte string exactly one accepted text.
  if (strict && bits != 0) {
    return fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view data) {
  return base64EncodeWith(data, kBase64Std, /*pad=*/true);
}

result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("illegal base64 data at input byte " + std::to_string(text.size() / 4 * 4));
  }
  // Up to two "=" at the very end stand for the missing digits of the last group: one "=" after
  // three digits (2 bytes), two after two digits (1 byte). "=" anywhere else is rejected by the
  // digit decoder, which does not know the character.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  size_t digits = text.size() - padding;
  if (padding > 0 && digits % 4 + padding != 4) {
    return fail("illegal base64 data at input byte " + std::to_string(digits));
  }
  return base64DecodeDigits(text.substr(0, digits), kBase64StdReverse, /*strict=*/true);
}

std::string base64UrlEncode(std::string_view data) {
  return base64EncodeWith(data, kBase64Url, /*pad=*/false);
}

result<std::string> base64UrlDecode(std::string_view text) {
  return base64DecodeDigits(text, kBase64UrlReverse, /*strict=*/false);
}

std::string base32Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : data) {
    bits = bits << 8 | static_cast<uint8_t>(c);
    nbits += 8;
    while (nbits >= 5) {
      nbits -= 5;
      out += kBase32Lower[bits >> nbits & 0x1f];
    }
    // At most 4 bits are carried over, so `bits` never holds more than 12 and cannot overflow.
    bits &= (1u << nbits) - 1;
  }
  // The 1 to 4 bits left over become the high bits of a last digit, filled up with zeros: "f"
  // (0x66) gives 01100 and 11000, hence "my".
  if (nbits > 0) out += kBase32Lower[bits << (5 - nbits) & 0x1f];
  return out;
}

result<std::string> base32Decode(std::string_view text) {
  // A final group of 1, 3 or 6 digits cannot come from whole bytes.
  switch (text.size() % 8) {
    // These lengths leave 5, 15 or 30 bits, whose whole bytes would already fit in one digit
    // fewer, or make no byte at all.
    case 1:
    case 3:
    case 6:
      return fail("illegal base32 data at input byte " + std::to_string(text.size() / 8 * 8));
    default:
      break;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t bits = 0;
  int nbits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t digit = kBase32Reverse[static_cast<uint8_t>(text[i])];
    if (digit == kInvalid) {
      return fail("illegal base32 data at input byte " + std::to_string(i));
    }
    bits = bits << 5 | digit;
    nbits += 5;
    // At most 7 bits are carried over and 5 added, so one digit completes at most one byte.
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>(bits >> nbits & 0xff);
      bits &= (1u << nbits) - 1;
    }
  }
  // Unused trailing bits are ignored, as Go's base32 decoder does.
  return out;
}

std::string hexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    out += kHexLower[static_cast<uint8_t>(c) >> 4];
    out += kHexLower[static_cast<uint8_t>(c) & 0x0f];
  }
  return out;
}

result<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hexDigit(text[i]);
    if (high < 0) return fail("invalid hex byte at offset " + std::to_string(i));
    // Must come before the second digit is read, which would lie past the end. A bad last
    // character is reported as such before the odd length is.
    if (i + 1 == text.size()) return fail("odd length hex string");
    int low = hexDigit(text[i + 1]);
    if (low < 0) return fail("invalid hex byte at offset " + std::to_string(i + 1));
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

utf8Rune decodeUtf8(std::string_view text) {
  constexpr utf8Rune kEmpty{0xfffd, 0, false};
  constexpr utf8Rune kBad{0xfffd, 1, false};
  if (text.empty()) return kEmpty;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  // Sequence length and the allowed range of the second byte, which excludes overlong forms,
  // surrogates (U+D800..U+DFFF) and values above U+10FFFF.
  size_t size;
  uint8_t low = 0x80;
  uint8_t high = 0xbf;
  char32_t cp;
  // First bytes 0x80 to 0xc1 match no branch: they are continuation bytes or could only start an
  // overlong two-byte form.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    size = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    size = 3;
    cp = b0 & 0x0f;
    // 0xe0 followed by less than 0xa0 would encode a value below U+0800, which fits in two bytes;
    // 0xed followed by more than 0x9f would be a surrogate.
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    size = 4;
    cp = b0 & 0x07;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return kBad;
  }
  // Guards the reads below, which index up to size - 1.
  if (text.size() < size) return kBad;
  uint8_t b1 = byte(1);
  if (b1 < low || b1 > high) return kBad;
  // Each continuation byte adds 6 bits: 0xc3 0xa9 gives 3 << 6 | 0x29, which is U+00E9.
  cp = cp << 6 | (b1 & 0x3f);
  for (size_t i = 2; i < size; ++i) {
    uint8_t b = byte(i);
    if (b < 0x80 || b > 0xbf) return kBad;
    cp = cp << 6 | (b & 0x3f);
  }
  return {cp, size, true};
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// The result is a view into the caller's bytes, so it is valid only as long as they are. An
// invalid sequence ends the trimming at its side and is kept.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    utf8Rune first = decodeUtf8(text);
    if (!first.valid || !isSpace(first.code_point)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    // Goes back three bytes at most, as a sequence has no more than four.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      start--;
    }
    utf8Rune last = decodeUtf8(text.substr(start));
    // The decoded sequence must reach the very end. For a space followed by a stray 0x80, `start`
    // lands on the space, which decodes with size 1 while 2 bytes remain; without the size check
    // the stray byte would be cut off.
    if (!last.valid || last.size != text.size() - start || !isSpace(last.code_point)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

}  // namespace platform
