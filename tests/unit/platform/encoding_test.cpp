/*
 * Checks the text codecs, the trimming of white space and the UTF-8 decoder against tables of
 * inputs with known results. Each codec is run in both directions, first on fixed vectors and then
 * on raw bytes of several lengths, so that an encoder and a decoder sharing one mistake are still
 * caught by the vectors. Further tables hold malformed texts that a decoder must refuse, and for
 * base64 also the position it must report. The tests share no state and can run in any order.
 */
#include "platform/encoding.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Byte 0 comes first, so the result must be handled by its length and not as a C string.
std::string allBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

struct codecCase {
  std::string raw;
  std::string base64;
  std::string base64_url;
  std::string base32;
  std::string hex;
};

TEST(encodingTest, EncodesKnownVectorsAndDecodesThemBack) {
  // The short rows go through the possible lengths of a last group. "f" has 8 bits: two base64
  // digits hold 12, which leaves four unused bits, and two base32 digits hold 10, which leaves
  // two. The last row splits into the values 62, 63, 63, 62, the two digits in which the base64
  // alphabets differ.
  const codecCase cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "my", "66"},
      {"fo", "Zm8=", "Zm8", "mzxq", "666f"},
      {"foo", "Zm9v", "Zm9v", "mzxw6", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "mzxw6yq", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "mzxw6ytb", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "mzxw6ytboi", "666f6f626172"},
      {"\xfb\xff\xfe", "+//+", "-__-", "7p774", "fbfffe"},
  };
  for (const codecCase& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(base64Encode(c.raw), c.base64);
    EXPECT_EQ(base64UrlEncode(c.raw), c.base64_url);
    EXPECT_EQ(base32Encode(c.raw), c.base32);
    EXPECT_EQ(hexEncode(c.raw), c.hex);
    EXPECT_EQ(base64Decode(c.base64).value(), c.raw);
    EXPECT_EQ(base64UrlDecode(c.base64_url).value(), c.raw);
    EXPECT_EQ(base32Decode(c.base32).value(), c.raw);
    EXPECT_EQ(hexDecode(c.hex).value(), c.raw);
  }
}

TEST(encodingTest, RoundTripsEveryByteValueAtEveryLength) {
  const std::string bytes = allBytes();
  for (size_t length = 0; length <= 8; ++length) {
    // Each piece ends at byte 252: length 1 takes byte 252, length 8 takes 245 to 252. Lengths 0
    // to 8 cover every remainder of the 3-byte groups of base64 and the 5-byte groups of base32.
    std::string raw = bytes.substr(256 - length - 3, length);
    EXPECT_EQ(base64Decode(base64Encode(raw)).value(), raw);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(raw)).value(), raw);
    EXPECT_EQ(base32Decode(base32Encode(raw)).value(), raw);
    EXPECT_EQ(hexDecode(hexEncode(raw)).value(), raw);
  }
  EXPECT_EQ(base64Decode(base64Encode(bytes)).value(), bytes);
  EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)).value(), bytes);
  EXPECT_EQ(base32Decode(base32Encode(bytes)).value(), bytes);
  EXPECT_EQ(hexDecode(hexEncode(bytes)).value(), bytes);
}

// With these rules a byte string has exactly one accepted text. In "Zh==" the digit h is 33,
// binary 100001, and its low four bits belong to no byte; only g, 100000, leaves them zero.
TEST(encodingTest, StandardBase64IsStrict) {
  const char* rejected[] = {
      "Zg",      // padding missing
      "Zg=",     // length not a multiple of four
      "Zh==",    // unused bits set
      "Zm9=",    // unused bits set
      "Zm9v\n",  // line break
      "Zm9v\r\nZm9v",
      "Zm=v",      // padding inside the group
      "Zg==Zg==",  // padding before the end
      "Z===",      // three padding characters
      "====",
      "Zm9v====",  // a group of padding only
      "-_-_",      // URL alphabet
      "Zm9 ",
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

TEST(encodingTest, UrlBase64IsLenientOnlyAboutUnusedBits) {
  // Go's RawURLEncoding ignores the unused low bits of the last digit.
  EXPECT_EQ(base64UrlDecode("Zh").value(), "f");
  // The digit 9 is 61, binary 111101; its last two bits are dropped, so this reads like "Zm8". Two
  // texts can therefore stand for the same bytes, and comparing encoded texts is not the same as
  // comparing the bytes.
  EXPECT_EQ(base64UrlDecode("Zm9").value(), "fo");
  EXPECT_EQ(base64UrlEncode("f"), "Zg");

  // "Z" and "Zm9vY" leave a single digit in the last group, whose 6 bits cannot fill a byte.
  const char* rejected[] = {"Zg==",     "Zm8=", "+/+/",  "ab/c", "Zm9v\n",
                            "Zm9v\r\n", "Z",    "Zm9vY", "Zm 9"};
  for (const char* text : rejected) {
    EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
  }
}

// Positions count from 0. For a text that stops too early, the position is the start of the
// unfinished group: "Zm9vY" reports 4, not its length 5.
TEST(encodingTest, Base64ErrorsNameTheFirstBadByte) {
  struct {
    std::string text;
    bool url;
    std::string error;
  } cases[] = {
      {"Zm9v!m9vYmFy", false, "illegal base64 data at input byte 4"},
      {"Zm9vYm9v" + std::string(3, 'Y') + "*", false, "illegal base64 data at input byte 11"},
      {"Zm9vYm9vZh=x", false, "illegal base64 data at input byte 10"},
      {"Zm9vYm+v", true, "illegal base64 data at input byte 6"},
      {"Zm9vY!", true, "illegal base64 data at input byte 5"},
      {"Zm9vY", true, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = c.url ? base64UrlDecode(c.text) : base64Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

TEST(encodingTest, Base32AcceptsOnlyUnpaddedLowerCase) {
  EXPECT_EQ(base32Decode("mz").value(), "f");  // unused bits ignored
  // The short ones fail by length: a last group of 1, 3 or 6 digits is never produced by encoding
  // whole bytes. The digits 1 and 8 are not in the alphabet.
  const char* rejected[] = {"MY", "mY", "my======", "m", "mzx", "mzxw6y", "m1", "m8", "my\n"};
  for (const char* text : rejected) {
    EXPECT_FALSE(base32Decode(text).has_value()) << text;
  }
}

TEST(encodingTest, HexAcceptsBothCases) {
  // The length is given because the first byte is zero and would otherwise end the string at once.
  EXPECT_EQ(hexDecode("00FFaB").value(), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(hexEncode(std::string("\x00\xff\xab", 3)), "00ffab");
  for (const char* text : {"0", "abc", "zz", "0g", " 00", "0x00"}) {
    EXPECT_FALSE(hexDecode(text).has_value()) << text;
  }
}

// White space is matched as whole code points. Cutting single bytes such as A0 would split a
// letter like U+00E0, which is C3 A0.
TEST(encodingTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\ra b\r\n", "a b"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\x80\xE2\x80\x8A\xE3\x80\x80",
       "x"},                               // NEL, NBSP, U+2000, U+200A, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is not white space
      {"x\xA0", "x\xA0"},                  // nor is a stray byte of a no-break space
      {"\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(trimSpace(text), want) << text;
}

// Only the first code point is decoded. A malformed start gives U+FFFD with size 1, so a caller
// stepping by the size still moves on; only empty text gives 0. A real U+FFFD in the text has size
// 3, and the valid flag tells the two apart.
TEST(encodingTest, DecodesUtf8LikeGo) {
  struct utf8Case {
    std::string text;
    char32_t code_point;
    size_t size;
    bool valid;
  };
  const utf8Case cases[] = {
      {"", 0xfffd, 0, false},
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xe9, 2, true},
      {"\xe2\x82\xac", 0x20ac, 3, true},
      {"\xf0\x9f\x98\x80", 0x1f600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4, true},
      {"\xef\xbf\xbd", 0xfffd, 3, true},
      {"\xc0\x80", 0xfffd, 1, false},          // overlong
      {"\xc1\xbf", 0xfffd, 1, false},          // overlong
      {"\xe0\x80\x80", 0xfffd, 1, false},      // overlong
      {"\xf0\x80\x80\x80", 0xfffd, 1, false},  // overlong
      {"\xed\xa0\x80", 0xfffd, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xfffd, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xfffd, 1, false},
      {"\xe2\x82", 0xfffd, 1, false},  // truncated
      {"\xe2\x82x", 0xfffd, 1, false},
      {"\x80", 0xfffd, 1, false},  // lone continuation byte
      {"\xff", 0xfffd, 1, false},
  };
  for (const utf8Case& c : cases) {
    SCOPED_TRACE(hexEncode(c.text));
    utf8Rune rune = decodeUtf8(c.text);
    EXPECT_EQ(rune.code_point, c.code_point);
    EXPECT_EQ(rune.size, c.size);
    EXPECT_EQ(rune.valid, c.valid);
  }
}

}  // namespace
}  // namespace platform
