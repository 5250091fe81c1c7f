/*
 * Checks the hprose codec in both directions: decodeReply and decodeRequest for whole messages,
 * reader for single values, and the encode functions for output. Shared wire texts and the values
 * they stand for are defined once and used by the decoding, writing and truncation tests, so both
 * sides must agree on the same bytes. Malformed, truncated and corrupted inputs are then fed in,
 * with error texts and offsets compared. The last tests cover the helpers on decoded values:
 * member lookup, normalizing, loose number conversion and text forms.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hprose/codec.h"
#include "platform/hprose/value.h"

namespace platform::hprose {
namespace {

using namespace std::string_literals;

// These short builders keep the tables readable. Each wraps its argument in the matching wrapper
// type, so the kind of value is chosen explicitly.
value L(list items) {
  return value(std::move(items));
}
value M(map entries) {
  return value(std::move(entries));
}
// The fields keep the order given here, and that order is what the class definition on the wire
// lists.
value O(std::string name, std::vector<field> fields) {
  return value(object{std::move(name), std::move(fields)});
}
// A plain string literal becomes a text value, so raw bytes need this wrapper to stay a different
// kind.
value B(std::string data) {
  return value(bytes{std::move(data)});
}

value sessionObject(std::string sid, std::string uid) {
  return O("Session", {{"Sid", std::move(sid)}, {"Uid", std::move(uid)}});
}

// The size is passed as a value, so a row can use a small integer or a 64-bit one.
value fileInfo(std::string name, std::string hash, value size, std::string type,
               std::string target) {
  return O("FileInfo", {{"Name", std::move(name)},
                        {"Hash", std::move(hash)},
                        {"Size", std::move(size)},
                        {"Type", std::move(type)},
                        {"Target", std::move(target)}});
}

// The class is defined once, before the first object, and both objects refer to it as o0. Values
// follow in field order without names: a quoted string has its length in front, e is an empty
// string, u carries one character, and a single digit stands for itself.
const std::string kFileListReply =
    R"(Ra2{c8"FileInfo"5{s4"Name"s4"Hash"s4"Size"s4"Type"s6"Target"}o0{s5"a.txt"s2"h1"i12;s4"file"e}o0{ubs2"h2"0s3"dir"ux}})"
    "z";

value fileListResult() {
  return L({fileInfo("a.txt", "h1", 12, "file", ""), fileInfo("b", "h2", 0, "dir", "x")});
}

// Holds one argument of several kinds in a row: bytes, a long integer, true, a map, a list, null
// and a double. The integer 9007199254740993 is 2^53 + 1, which a double cannot represent, so a
// detour through floating point would be noticed.
const std::string kMixedCall = R"(Cs3"Put"a7{b2"hi"l9007199254740993;tm1{ukuv}a2{1ux}nd1.5;}z)";

list mixedArgs() {
  return {B("hi"), int64_t{9007199254740993}, true, M({{"k", "v"}}), L({1, "x"}), nullptr, 1.5};
}

// The name ~ is also the method that decodeRequest reports for an empty request.
value functionList() {
  return L({"~", "VCOpen", "List", "Deny", "Echo", "Slow"});
}

// ---------------------------------------------------------------------------------------------
// Replies

struct replyCase {
  std::string name;
  std::string body;
  value result;
  // An absent error and an empty one differ: nullopt is a normal reply, while "" is an error reply
  // whose text is empty.
  std::optional<std::string> error;
  map headers;
};

TEST(hproseTest, DecodesReplies) {
  // References count slots from 0 within one scope. In the row with three objects, the list is
  // slot 0, the five field names are 1 to 5 and the first object is 6, so "a.txt" is 7, "hh" is 8
  // and "file" is 9; r8, r9 and r7 later repeat those strings. Class names, one-character strings,
  // empty strings and numbers take no slot. A bare z is a reply with a null result.
  const replyCase cases[] = {
      {"object",
       R"(Rc7"Session"2{s3"Sid"s3"Uid"}o0{s5"S-sid"s5"U-mid"}z)",
       sessionObject("S-sid", "U-mid"),
       std::nullopt,
       {}},
      {"file list", kFileListReply, fileListResult(), std::nullopt, {}},
      {"error", R"(Es22"1101:Permission denied"z)", nullptr, "1101:Permission denied", {}},
      {"unknown method",
       R"(Es32"Can't find this method NoSuch()."z)",
       nullptr,
       "Can't find this method NoSuch().",
       {}},
      {"empty error", "Eez", nullptr, "", {}},
      {"64-bit extremes",
       "Ra4{l9223372036854775807;l-9223372036854775808;i-5;5}z",
       L({std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), -5, 5}),
       std::nullopt,
       {}},
      {"null", "Rnz", nullptr, std::nullopt, {}},
      {"bare end", "z", nullptr, std::nullopt, {}},
      {"function list",
       R"(Ra6{u~s6"VCOpen"s4"List"s4"Deny"s4"Echo"s4"Slow"}z)",
       functionList(),
       std::nullopt,
       {}},
      {"headers", R"(Hm1{s4"auth"t}Rs2"ok"z)", "ok", std::nullopt, {{"auth", true}}},
      {"references between objects",
       R"(Ra3{c8"FileInfo"5{s4"Name"s4"Hash"s4"Size"s4"Type"s6"Target"}o0{s5"a.txt"s2"hh"1s4"file"e}o0{s5"b.txt"r8;2r9;e}o0{ucs2"zz"l9007199254740991;s3"dir"r7;}})"
       "z",
       L({fileInfo("a.txt", "hh", 1, "file", ""), fileInfo("b.txt", "hh", 2, "file", ""),
          fileInfo("c", "zz", int64_t{9007199254740991}, "dir", "a.txt")}),
       std::nullopt,
       {}},
      {"references to map keys",
       R"(Rm4{s4"Name"uxs5"Items"a2{12}s2"Ok"ts6"Nested"m1{r1;uy}}z)",
       M({{"Name", "x"}, {"Items", L({1, 2})}, {"Ok", true}, {"Nested", M({{"Name", "y"}})}}),
       std::nullopt,
       {}},
      // The headers are a scope of their own: the result's slot 1 is its own string.
      {"scope after headers",
       R"(Hm1{s5"token"s3"abc"}Ra2{s3"xyz"r1;}z)",
       L({"xyz", "xyz"}),
       std::nullopt,
       {{"token", "abc"}}},
  };
  for (const replyCase& c : cases) {
    SCOPED_TRACE(c.name);
    result<reply> r = decodeReply(c.body);
    // Stops at the first row that fails to decode, because the lines below read the decoded reply.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->result, c.result);
    EXPECT_EQ(r->error, c.error);
    // isError must follow the presence of the error and not its text, which matters for the empty
    // error.
    EXPECT_EQ(r->isError(), c.error.has_value());
    EXPECT_EQ(r->headers, c.headers);
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

struct requestCase {
  std::string name;
  std::string body;
  // Set to ~ for a request that names no method, as with an empty body.
  std::string method;
  list args;
  map headers;
};

TEST(hproseTest, DecodesRequests) {
  // A call may leave out its argument list, which equals an empty one. Headers, method name and
  // arguments are separate reference scopes. After the arguments a t flag is accepted and ignored,
  // and in a batch of several calls only the first is decoded. A body with no call in it, even one
  // with headers, asks for the function list.
  const requestCase cases[] = {
      {"call", R"(Cs6"VCOpen"a3{s3"sid"s3"mid"s3"cur"}z)", "VCOpen", {"sid", "mid", "cur"}, {}},
      {"no arguments", R"(Cs4"List"z)", "List", {}, {}},
      {"empty argument list", R"(Cs4"List"a{}z)", "List", {}, {}},
      {"unknown method", R"(Cs6"NoSuch"a1{1}z)", "NoSuch", {1}, {}},
      {"mixed arguments", kMixedCall, "Put", mixedArgs(), {}},
      {"headers", R"(Hm1{s5"token"s3"abc"}Cufa1{1}z)", "f", {1}, {{"token", "abc"}}},
      {"reference inside the arguments", R"(Cufa2{s3"abc"r1;}z)", "f", {"abc", "abc"}, {}},
      {"name in its own scope", R"(Cs6"VCOpen"a1{s6"VCOpen"}z)", "VCOpen", {"VCOpen"}, {}},
      // Without the reset before the arguments, r1 would name the list itself.
      {"arguments in their own scope", R"(Cs3"abc"a2{s3"xyz"r1;}z)", "abc", {"xyz", "xyz"}, {}},
      {"function list, empty body", "", "~", {}, {}},
      {"function list, bare end", "z", "~", {}, {}},
      {"function list, explicit", "Cu~z", "~", {}, {}},
      {"function list with headers", R"(Hm1{s1"a"1}z)", "~", {}, {{"a", 1}}},
      {"old-style batch serves the first call", R"(Cs2"id"a1{1}tCs2"id"a1{2}z)", "id", {1}, {}},
      {"old-style by-reference flag", R"(Cs2"id"a1{1}tz)", "id", {1}, {}},
  };
  for (const requestCase& c : cases) {
    SCOPED_TRACE(c.name);
    result<request> r = decodeRequest(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->args, c.args);
    EXPECT_EQ(r->headers, c.headers);
  }
}

// ---------------------------------------------------------------------------------------------
// Values

struct valueCase {
  // Several rows contain NUL or other raw bytes, so the wire text has to carry its own length.
  std::string wire;
  value decoded;
};

TEST(hproseTest, ReadsEveryValueForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // A string's count is in UTF-16 units: an emoji of four UTF-8 bytes counts as two. Integers take
  // the smallest kind that fits, so 9223372036854775808 becomes unsigned and 18446744073709551616
  // a bigInt, which drops a plus sign and leading zeros. In a3{s3"abc"a2{r1;2}r2;} the outer list
  // is slot 0, the string 1 and the inner list 2, so r2 copies the whole inner list. Copying a
  // list that defines class P does not add a class, so Q still gets index 1.
  const valueCase cases[] = {
      // Strings are counted in UTF-16 units, not bytes.
      {"e", ""},
      {"uA", "A"},
      {"u\xc3\xa9", "\xc3\xa9"},
      {R"(s2"ab")", "ab"},
      {"s5\"h\xc3\xa9llo\"", "h\xc3\xa9llo"},
      {"s2\"\xe4\xbd\xa0\xe5\xa5\xbd\"", "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"s2\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
      {"s4\"a\xf0\x9f\x98\x80"
       "b\"",
       "a\xf0\x9f\x98\x80"
       "b"},
      {R"(s"")", ""},
      {R"(s0"")", ""},
      {R"(s3"a"b")", "a\"b"},                     // the content may hold quotes
      {"u\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // tolerated: a two-unit "character"
      // Bytes are counted in bytes and kept apart from text.
      {"b4\"\x00\x01\"\xff\""s, B("\x00\x01\"\xff"s)},
      {R"(b"")", B("")},
      // Integers in every form.
      {"0", 0},
      {"9", 9},
      {"i;", 0},
      {"l;", 0},
      {"i-1;", -1},
      {"i+5;", 5},
      {"i007;", 7},
      {"l-0;", 0},
      {"l5;", 5},
      {"i2147483647;", 2147483647},
      {"l9223372036854775807;", std::numeric_limits<int64_t>::max()},
      {"l-9223372036854775808;", std::numeric_limits<int64_t>::min()},
      {"l9223372036854775808;", uint64_t{9223372036854775808ull}},
      {"l18446744073709551615;", std::numeric_limits<uint64_t>::max()},
      {"l18446744073709551616;", bigInt{"18446744073709551616"}},
      {"l-9223372036854775809;", bigInt{"-9223372036854775809"}},
      {"l+000123456789012345678901234567890;", bigInt{"123456789012345678901234567890"}},
      // Doubles.
      {"d3.14;", 3.14},
      {"d0.30000000000000004;", 0.30000000000000004},
      {"d1e+21;", 1e21},
      {"d1.5e-7;", 1.5e-7},
      {"d1.5E-07;", 1.5e-7},
      {"d+2;", 2.0},
      {"d1152921504606847000;", 1152921504606847000.0},
      {"I+", inf},
      {"I-", -inf},
      // Constants.
      {"t", true},
      {"f", false},
      {"n", nullptr},
      // Dates, times and GUIDs keep their text.
      {"D20200102Z", dateTime{"D20200102Z"}},
      {"D20200102;", dateTime{"D20200102;"}},
      {"T030405;", dateTime{"T030405;"}},
      {"T030405.006Z", dateTime{"T030405.006Z"}},
      {"D20200102T030405.006Z", dateTime{"D20200102T030405.006Z"}},
      {"D20200102T030405.123456789;", dateTime{"D20200102T030405.123456789;"}},
      {"D20200102T030405.123456Z", dateTime{"D20200102T030405.123456Z"}},
      {"g{0F8FAD5B-D9CB-469F-A165-70867728950e}", guid{"0F8FAD5B-D9CB-469F-A165-70867728950e"}},
      // Error values.
      {R"(Es22"1101:Permission denied")", errorValue{"1101:Permission denied"}},
      {"Ee", errorValue{""}},
      // Containers.
      {"a3{123}", L({1, 2, 3})},
      {"a{}", L({})},
      {"m{}", M({})},
      {R"(m2{ua1s2"bb"s2"xy"})", M({{"a", 1}, {"bb", "xy"}})},
      {R"(m2{1ut2a1{f}})", M({{1, "t"}, {2, L({false})}})},  // keys of any kind
      {R"(c6"Buffer"2{s1"0"s1"1"}o0{i104;i105;})", O("Buffer", {{"0", 104}, {"1", 105}})},
      {R"(c1"A"{}o0{})", O("A", {})},
      {R"(c1"P"1{ux}o0{1})", O("P", {{"x", 1}})},  // a one-unit field name takes no slot
      // References: strings, bytes, dates, GUIDs, and containers copied in full.
      {R"(a2{s3"abc"r1;})", L({"abc", "abc"})},
      {R"(a2{uaua})", L({"a", "a"})},
      {R"(a2{a1{1}r1;})", L({L({1}), L({1})})},
      {R"(a2{b2"hi"r1;})", L({B("hi"), B("hi")})},
      {R"(a2{D20200102Zr1;})", L({dateTime{"D20200102Z"}, dateTime{"D20200102Z"}})},
      {"a2{g{0F8FAD5B-D9CB-469F-A165-70867728950E}r1;}",
       L({guid{"0F8FAD5B-D9CB-469F-A165-70867728950E"},
          guid{"0F8FAD5B-D9CB-469F-A165-70867728950E"}})},
      {R"(a3{s3"abc"a2{r1;2}r2;})", L({"abc", L({"abc", 2}), L({"abc", 2})})},
      {R"(a2{c1"P"1{s1"x"}o0{1}r2;})", L({O("P", {{"x", 1}}), O("P", {{"x", 1}})})},
      // A referenced container that defines a class is copied without defining it twice.
      {R"(a3{a1{c1"P"1{s1"x"}o0{1}}r1;c1"Q"{}o1{}})",
       L({L({O("P", {{"x", 1}})}), L({O("P", {{"x", 1}})}), O("Q", {})})},
      // Field names may refer to earlier strings, and take slots themselves.
      {R"(a3{s1"k"c1"P"1{r1;}o0{s1"v"}r2;})", L({"k", O("P", {{"k", "v"}}), O("P", {{"k", "v"}})})},
      {R"(a2{Es3"bad"r1;})", L({errorValue{"bad"}, "bad"})},
  };
  for (const valueCase& c : cases) {
    SCOPED_TRACE(c.wire);
    reader r(c.wire);
    result<value> v = r.read();
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v, c.decoded);
    // Reading must consume exactly the text of the value, leaving nothing behind.
    EXPECT_TRUE(r.atEnd());
  }
}

// Kept apart from the table because NaN does not compare equal to itself, so an equality check on
// the value could not pass.
TEST(hproseTest, ReadsNotANumber) {
  reader r("N");
  result<value> v = r.read();
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->isDouble());
  EXPECT_TRUE(std::isnan(v->asDouble()));
}

TEST(hproseTest, ResetForgetsReferencesAndClasses) {
  // The first read yields the string in slot 0. The second consumes the class definition together
  // with the object that follows it, since a definition alone is not a value.
  reader r(R"(s3"abc"c1"P"{}o0{}r0;o0{})");
  ASSERT_EQ(r.read().value(), "abc");
  ASSERT_EQ(r.read().value(), O("P", {}));
  r.reset();
  result<value> ref = r.read();
  ASSERT_FALSE(ref.has_value());
  // Slot 0 held "abc" before the reset. The offset still counts from the start of the input: 7
  // bytes of string, 7 of class definition and 4 of object put the reference at 18.
  EXPECT_EQ(ref.error().text(), "hprose: reference 0 out of range at offset 18");
}

// ---------------------------------------------------------------------------------------------
// Malformed input

struct malformedCase {
  // Whole message to decode, including its leading and closing tags.
  std::string body;
  // The complete expected text, offset included, so a change in where an error is detected also
  // fails the test.
  std::string error;
};

TEST(hproseTest, RejectsMalformedReplies) {
  // This is R followed by 195 spaces; the first space is already an unknown tag, so decoding ends
  // at offset 1.
  const std::string deep = "R" + std::string(65 * 3, ' ') + "z";
  // Builds 65 lists inside one another, one more than the limit of 64. Each opening takes 3 bytes
  // after the leading R, so the 65th starts at 1 + 64 * 3 = 193, the offset expected in the table.
  std::string nested = "R";
  for (int i = 0; i < 65; ++i) nested += "a1{";
  nested += "1";
  for (int i = 0; i < 65; ++i) nested += "}";
  nested += "z";
  // Counts are compared with the input that remains, so a claim of 999999999 items fails at its
  // tag and not after a huge allocation or loop. A string length of 5 over abc gets further, since
  // the closing quote and the z count as characters too, and fails at the end of input. UTF-8
  // errors point at the offending character, while bad numbers and dates point at the tag that
  // begins them. The row with 100000 E tags must stop at the second one without recursing.
  const malformedCase cases[] = {
      {"", "hprose: empty reply"},
      {"R", "hprose: unexpected end of input at offset 1"},
      {"Rn", "hprose: unexpected end of input at offset 2"},
      {"Rnn", "hprose: expected 'z' but found 'n' at offset 2"},
      {"Rnzz", "hprose: unexpected data after the reply at offset 3"},
      {"zz", "hprose: unexpected data after the reply at offset 1"},
      {"Xz", "hprose: invalid reply: unexpected tag 'X' at offset 0"},
      {"Rxz", "hprose: unknown tag 'x' at offset 1"},
      {"R\x01z", "hprose: unknown tag 0x01 at offset 1"},
      {"R}z", "hprose: unexpected tag '}' at offset 1"},
      {"Rr12;z", "hprose: reference 12 out of range at offset 1"},
      {"Ra1{r0;}z", "hprose: reference 0 to a container that encloses it at offset 4"},
      {"Ra999999999{z", "hprose: list count 999999999 exceeds the remaining input at offset 1"},
      {"Rm999999999{z", "hprose: map count 999999999 exceeds the remaining input at offset 1"},
      {"Rm2{11}z", "hprose: map count 2 exceeds the remaining input at offset 1"},
      {"Ra99999999999999999999999{}z", "hprose: list count too large at offset 2"},
      {"Rb999999999\"z", "hprose: byte count 999999999 runs past the end of input at offset 1"},
      {"Rb5\"abc\"z", "hprose: byte count 5 runs past the end of input at offset 1"},
      {"Rs999999999\"z", "hprose: string length 999999999 runs past the end of input at offset 1"},
      {"Rs5\"abc\"z", "hprose: unexpected end of input at offset 9"},
      {"Rs2\"abc\"z", "hprose: string not closed by '\"' (found 'c') at offset 6"},
      {"Rs-1\"a\"z", "hprose: invalid string length: unexpected '-' at offset 2"},
      {"Rs1\"\xff\"z", "hprose: invalid UTF-8 in string at offset 4"},
      {"Rs1\"\xc0\xaf\"z", "hprose: invalid UTF-8 in string at offset 4"},
      {"Rs1\"\xed\xa0\x80\"z", "hprose: invalid UTF-8 in string at offset 4"},
      {"Rs1\"\xf0\x9f\x98\x80\"z",
       "hprose: string length ends inside a surrogate pair at offset 4"},
      {"Ru\xffz", "hprose: invalid UTF-8 in character at offset 2"},
      {"Ro0{}z", "hprose: class index 0 out of range at offset 1"},
      {"Rc1\"A\"999999{}z", "hprose: field count 999999 exceeds the remaining input at offset 1"},
      {"Rc1\"A\"1{1}o0{1}z", "hprose: class field name is not a string at offset 8"},
      {"Rc1\"A\"1{c1\"B\"{}}z", "hprose: class field name is not a string at offset 8"},
      {"Ra2{a{}c1\"A\"1{r1;}o0{1}}z", "hprose: reference 1 does not name a string at offset 14"},
      {"R" + std::string(100000, 'E') + "ez", "hprose: error message is not a string at offset 2"},
      {"Rc1\"A\"1{s1\"x\"}z", "hprose: unexpected tag 'z' at offset 14"},
      {"Ri12x;z", "hprose: invalid integer \"12x\" at offset 1"},
      {"Ri-;z", "hprose: invalid integer \"-\" at offset 1"},
      {"Ri12z", "hprose: unexpected end of input at offset 5"},
      {"Rd;z", "hprose: invalid double \"\" at offset 1"},
      {"Rd1.2.3;z", "hprose: invalid double \"1.2.3\" at offset 1"},
      {"Rdinf;z", "hprose: invalid double \"inf\" at offset 1"},
      {"Rd+-1;z", "hprose: invalid double \"+-1\" at offset 1"},
      {"Rd1e999;z", "hprose: invalid double \"1e999\" at offset 1"},
      {"RI*z", "hprose: invalid infinity sign '*' at offset 1"},
      {"RD2020010Zz", "hprose: invalid date or time at offset 1"},
      {"RD20200102T0304Zz", "hprose: invalid date or time at offset 1"},
      {"RT030405.12Zz", "hprose: invalid date or time at offset 1"},
      {"RD20200102Xz", "hprose: invalid date or time at offset 1"},
      {"Rg{0F8FAD5B-D9CB-469F-A165-70867728950G}z", "hprose: invalid GUID at offset 1"},
      {"Rg{0F8FAD5B}z", "hprose: unexpected end of input at offset 13"},
      {"Ea1{1}z", "hprose: error reply text is not a string at offset 1"},
      {"EEs1\"x\"z", "hprose: error reply text is not a string at offset 1"},
      {"Ha1{1}Rnz", "hprose: reply headers are not a map at offset 1"},
      {"Hm1{s1\"a\"1}Rr1;z", "hprose: reference 1 out of range at offset 12"},
      {nested, "hprose: nesting deeper than 64 levels at offset 193"},
      {deep, "hprose: unknown tag 0x20 at offset 1"},
  };
  for (const malformedCase& c : cases) {
    SCOPED_TRACE(c.body);
    result<reply> r = decodeReply(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(hproseTest, RejectsMalformedRequests) {
  // Here an empty body is absent from the table because it is valid for a request. In the last row
  // the method name has slot 0 of its own scope; the argument list then starts again at 0, so r1
  // names nothing.
  const malformedCase cases[] = {
      {"garbage", "hprose: invalid request: unexpected tag 'g' at offset 0"},
      {"C", "hprose: unexpected end of input at offset 1"},
      {"Ca1{1}z", "hprose: method name is not a string at offset 1"},
      {"Cs2\"id\"a1{1}", "hprose: unexpected end of input at offset 12"},
      {"Cs2\"id\"a1{1}x", "hprose: expected 'z' but found 'x' at offset 12"},
      {"Cs2\"id\"a1{1}zz", "hprose: unexpected data after the request at offset 13"},
      {"zC", "hprose: unexpected data after the request at offset 1"},
      {"Hn", "hprose: request headers are not a map at offset 1"},
      {"Cs3\"abc\"a1{r1;}z", "hprose: reference 1 out of range at offset 11"},
  };
  for (const malformedCase& c : cases) {
    SCOPED_TRACE(c.body);
    result<request> r = decodeRequest(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(hproseTest, EveryTruncationOfAValidMessageIsAnError) {
  // Between them these bodies contain headers, references, bytes, a date, a GUID, a double, an
  // infinity and an error value, so cuts fall inside many different forms.
  const std::string replies[] = {
      kFileListReply,
      R"(Hm1{s4"auth"t}Rs2"ok"z)",
      R"(Ra3{c8"FileInfo"5{s4"Name"s4"Hash"s4"Size"s4"Type"s6"Target"}o0{s5"a.txt"s2"hh"1s4"file"e}o0{s5"b.txt"r8;2r9;e}o0{ucs2"zz"l9007199254740991;s3"dir"r7;}})"
      "z",
      "Ra6{b4\"\x00\x01\"\xff\"D20200102T030405.006Zg{0F8FAD5B-D9CB-469F-A165-70867728950E}"
      "d1.5e-7;I-Es1\"x\"}z"s,
      R"(Es22"1101:Permission denied"z)",
  };
  for (const std::string& body : replies) {
    // The uncut body must decode first; otherwise the failures below would prove nothing.
    ASSERT_TRUE(decodeReply(body).has_value()) << body;
    // The cut may start at length 0, since an empty reply is an error.
    for (size_t len = 0; len < body.size(); ++len) {
      EXPECT_FALSE(decodeReply(body.substr(0, len)).has_value()) << body.substr(0, len);
    }
  }
  // Both requests end in z, so a cut at any later point loses at least the closing tag.
  const std::string requests[] = {kMixedCall, R"(Hm1{s5"token"s3"abc"}Cufa1{1}z)"};
  for (const std::string& body : requests) {
    ASSERT_TRUE(decodeRequest(body).has_value()) << body;
    // The empty prefix is the function-list request, which is valid.
    for (size_t len = 1; len < body.size(); ++len) {
      EXPECT_FALSE(decodeRequest(body.substr(0, len)).has_value()) << body.substr(0, len);
    }
  }
}

TEST(hproseTest, SurvivesEverySingleByteCorruption) {
  // Whatever the outcome, it must be a value or an error: the sanitizer builds catch the rest.
  const std::string body = kFileListReply;
  // Mixes a digit that can enlarge a count, tags that change how the rest is read, the delimiters,
  // a NUL and ff, a byte that cannot occur in UTF-8.
  const char replacements[] = {'\0', '9', 'a', 'r', 'c', '"', '{', '}', ';', '\xff'};
  for (size_t i = 0; i < body.size(); ++i) {
    for (char c : replacements) {
      std::string corrupt = body;
      corrupt[i] = c;
      result<reply> r = decodeReply(corrupt);
      // Some replacements leave a valid message, for instance a different letter inside a name, so
      // success is accepted. A failure must still come from the codec itself, which its prefix
      // shows.
      if (!r) {
        EXPECT_EQ(r.error().text().rfind("hprose: ", 0), 0u) << r.error().text();
      }
    }
  }
}

TEST(hproseTest, BoundsTheCopiesMadeForReferences) {
  // Each level is a list holding two references to the level before it: the decoded size
  // doubles with every level while the input grows by a few bytes.
  std::string bomb = "a40{a2{11}";
  // The outer list is slot 0 and a2{11} slot 1, so the list added at level n refers to slot n and
  // itself becomes slot n + 1. Level 1 holds 4 numbers, level 2 holds 8, and level 39 would hold
  // 2^40. One list plus 39 more gives the 40 items announced at the start.
  for (int level = 1; level < 40; ++level) {
    bomb += "a2{r" + std::to_string(level) + ";r" + std::to_string(level) + ";}";
  }
  bomb += "}";
  reader r(bomb);
  result<value> v = r.read();
  ASSERT_FALSE(v.has_value());
  // The failure must be marked as too large, so that it can be told from malformed input. Only the
  // start of the text is compared, leaving the limit itself open.
  EXPECT_TRUE(v.error().isTooLarge());
  EXPECT_EQ(v.error().text().rfind("hprose: references expand beyond ", 0), 0u) << v.error().text();

  // Ordinary reuse of strings stays well within the default allowance.
  std::string names = "a1000{s10\"0123456789\"";
  // Slot 0 is the list and slot 1 the string, so each r1 adds another copy of the ten digits. The
  // one string and 999 references make up the 1000 items.
  for (int i = 1; i < 1000; ++i) names += "r1;";
  names += "}";
  reader ok_reader(names);
  result<value> decoded = ok_reader.read();
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->asList().size(), 1000u);
  EXPECT_EQ(decoded->asList()[999], "0123456789");

  // The allowance is floor + factor * input size.
  readerLimits tight;
  // With no floor and a factor of 1, the allowance equals the input size, 3019 bytes. The 999
  // copies come to 9990 characters, so the same text that was accepted above is now refused.
  tight.expansion_floor = 0;
  tight.expansion_factor = 1;
  reader tight_reader(names, tight);
  EXPECT_TRUE(tight_reader.read().error().isTooLarge());
}

// ---------------------------------------------------------------------------------------------
// Writer

struct goldenCase {
  std::string name;
  // Already the encoder's output: the call is made while the table is built, before the loop runs.
  std::string encoded;
  std::string wire;
};

TEST(hproseTest, WritesTheReferenceBytes) {
  // A class is identified by its name and its field list, so P with field z gets a new index, 2,
  // although P with x exists as 0. Numbers 0 to 9 are written as a bare digit, other 32-bit values
  // with i, and wider ones with l. One UTF-16 unit uses u, yet field names and error texts keep
  // the quoted form. A text value that is not valid UTF-8 is sent as bytes, but names have no such
  // form, so there the bad byte becomes U+FFFD, counted as one unit.
  const goldenCase cases[] = {
      {"call", encodeCall("VCOpen", {"sid", "mid", "cur"}),
       R"(Cs6"VCOpen"a3{s3"sid"s3"mid"s3"cur"}z)"},
      {"object reply", encodeReply(sessionObject("S-sid", "U-mid")),
       R"(Rc7"Session"2{s3"Sid"s3"Uid"}o0{s5"S-sid"s5"U-mid"}z)"},
      {"call without arguments", encodeCall("List", {}), R"(Cs4"List"z)"},
      {"class defined once", encodeReply(fileListResult()), kFileListReply},
      {"error reply", encodeErrorReply("1101:Permission denied"),
       R"(Es22"1101:Permission denied"z)"},
      {"unknown method call", encodeCall("NoSuch", {1}), R"(Cs6"NoSuch"a1{1}z)"},
      {"unknown method reply", encodeErrorReply("Can't find this method NoSuch()."),
       R"(Es32"Can't find this method NoSuch()."z)"},
      {"empty error reply", encodeErrorReply(""), "Eez"},
      {"mixed arguments", encodeCall("Put", mixedArgs()), kMixedCall},
      {"64-bit extremes",
       encodeReply(
           L({std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), -5, 5})),
       "Ra4{l9223372036854775807;l-9223372036854775808;i-5;5}z"},
      {"null reply", encodeReply(nullptr), "Rnz"},
      {"function list", encodeReply(functionList()),
       R"(Ra6{u~s6"VCOpen"s4"List"s4"Deny"s4"Echo"s4"Slow"}z)"},
      {"call with headers", encodeCall("f", {1}, {{"token", "abc"}}),
       R"(Hm1{s5"token"s3"abc"}Cufa1{1}z)"},
      {"reply with headers", encodeReply("ok", {{"auth", true}}), R"(Hm1{s4"auth"t}Rs2"ok"z)"},
      // Each scope defines its classes afresh.
      {"classes per scope", encodeCall("Set", {O("P", {})}, {{"p", O("P", {})}}),
       R"(Hm1{upc1"P"{}o0{}}Cs3"Set"a1{c1"P"{}o0{}}z)"},
      {"two classes",
       encodeValue(
           L({O("P", {{"x", 1}}), O("Q", {{"y", 2}}), O("P", {{"x", 3}}), O("P", {{"z", 4}})})),
       R"(a4{c1"P"1{s1"x"}o0{1}c1"Q"1{s1"y"}o1{2}o0{3}c1"P"1{s1"z"}o2{4}})"},
      // Strings by UTF-16 units.
      {"empty string", encodeValue(""), "e"},
      {"one unit", encodeValue("A"), "uA"},
      {"one two-byte unit", encodeValue("\xc3\xa9"), "u\xc3\xa9"},
      {"two units", encodeValue("ab"), R"(s2"ab")"},
      {"accented", encodeValue("h\xc3\xa9llo"), "s5\"h\xc3\xa9llo\""},
      {"CJK", encodeValue("\xe4\xbd\xa0\xe5\xa5\xbd"), "s2\"\xe4\xbd\xa0\xe5\xa5\xbd\""},
      {"surrogate pair", encodeValue("\xf0\x9f\x98\x80"), "s2\"\xf0\x9f\x98\x80\""},
      {"surrogate pair inside",
       encodeValue("a\xf0\x9f\x98\x80"
                   "b"),
       "s4\"a\xf0\x9f\x98\x80"
       "b\""},
      {"invalid UTF-8 goes as bytes", encodeValue("a\xff"), "b2\"a\xff\""},
      // Bytes, numbers, constants.
      {"bytes", encodeValue(B("\x00\x01\"\xff"s)), "b4\"\x00\x01\"\xff\""s},
      {"empty bytes", encodeValue(B("")), R"(b"")"},
      {"minus one", encodeValue(-1), "i-1;"},
      {"int32 max", encodeValue(2147483647), "i2147483647;"},
      {"above int32", encodeValue(int64_t{2147483648}), "l2147483648;"},
      {"below int32", encodeValue(int64_t{-2147483649}), "l-2147483649;"},
      {"uint64 max", encodeValue(std::numeric_limits<uint64_t>::max()), "l18446744073709551615;"},
      {"big integer", encodeValue(bigInt{"-123456789012345678901234567890"}),
       "l-123456789012345678901234567890;"},
      {"double", encodeValue(3.14), "d3.14;"},
      {"inexact sum", encodeValue(0.1 + 0.2), "d0.30000000000000004;"},
      {"large double", encodeValue(1e21), "d1e+21;"},
      {"small double", encodeValue(1.5e-7), "d1.5e-07;"},
      {"whole double", encodeValue(1.0), "d1;"},
      {"NaN", encodeValue(std::numeric_limits<double>::quiet_NaN()), "N"},
      {"infinity", encodeValue(std::numeric_limits<double>::infinity()), "I+"},
      {"minus infinity", encodeValue(-std::numeric_limits<double>::infinity()), "I-"},
      {"constants", encodeValue(L({true, false, nullptr})), "a3{tfn}"},
      {"map", encodeValue(M({{"a", 1}, {"bb", "xy"}})), R"(m2{ua1s2"bb"s2"xy"})"},
      {"empty containers", encodeValue(L({L({}), M({})})), "a2{a{}m{}}"},
      {"error value", encodeValue(errorValue{"1101:Permission denied"}),
       R"(Es22"1101:Permission denied")"},
      {"short error value", encodeValue(errorValue{"x"}), R"(Es1"x")"},
      {"date", encodeValue(dateTime{"D20200102T030405.006Z"}), "D20200102T030405.006Z"},
      {"GUID", encodeValue(guid{"0F8FAD5B-D9CB-469F-A165-70867728950E"}),
       "g{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
      {"one-letter field names keep the s form", encodeValue(O("Buffer", {{"0", 104}, {"1", 105}})),
       R"(c6"Buffer"2{s1"0"s1"1"}o0{i104;i105;})"},
      {"invalid UTF-8 in names is replaced", encodeValue(O("A\xff", {{"b\xff", 1}})),
       "c2\"A\xef\xbf\xbd\"1{s2\"b\xef\xbf\xbd\"}o0{1}"},
  };
  for (const goldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.wire);
  }
}

TEST(hproseTest, WriterOutputReadsBack) {
  // Puts every sample into one list, so the reader also has to find where each ends and the next
  // begins. NaN is left out because it would make the comparison fail, and empty text sits beside
  // empty bytes because the two must come back as different kinds.
  const value v = L({
      nullptr,
      true,
      false,
      0,
      7,
      -7,
      123456,
      int64_t{-9876543210},
      std::numeric_limits<uint64_t>::max(),
      bigInt{"99999999999999999999"},
      2.5,
      -0.1,
      1e300,
      "",
      "x",
      "h\xc3\xa9llo \xf0\x9f\x98\x80",
      B(""),
      B("\x00\xff"s),
      L({}),
      M({{1, "one"}, {"two", L({2})}, {nullptr, M({})}}),
      fileListResult(),
      sessionObject("s", "u"),
      errorValue{"boom"},
      dateTime{"T030405.006Z"},
      guid{"0F8FAD5B-D9CB-469F-A165-70867728950E"},
  });
  const std::string wire = encodeValue(v);
  reader r(wire);
  result<value> back = r.read();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, v);
  // Shows that the writer added nothing after the value.
  EXPECT_TRUE(r.atEnd());

  // Sends headers together with mixed arguments, so the method, the arguments and the headers are
  // each recovered from their own part of the message.
  result<request> call = decodeRequest(encodeCall("Put", mixedArgs(), {{"token", "abc"}}));
  ASSERT_TRUE(call.has_value()) << call.error().text();
  EXPECT_EQ(call->method, "Put");
  EXPECT_EQ(call->args, mixedArgs());
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
  // and the comma inside would split the macro argument.
  EXPECT_EQ(call->headers, (map{{"token", "abc"}}));

  result<reply> error_reply = decodeReply(encodeErrorReply("no \xff way"));
  ASSERT_TRUE(error_reply.has_value()) << error_reply.error().text();
  // An error reply has to carry text, so the invalid byte returns as U+FFFD instead of turning the
  // message into bytes.
  EXPECT_EQ(error_reply->error, "no \xef\xbf\xbd way");
}

// ---------------------------------------------------------------------------------------------
// Helpers

TEST(hproseTest, FindsMembersIgnoringCase) {
  // Contains two fields that differ only in case, so that an exact match can be told from a loose
  // one.
  const value obj = O("Session", {{"sid", "a"}, {"Uid", "b"}, {"uid", "c"}});
  const value m = M({{1, "int key"}, {"Name", "x"}, {"name", "y"}});
  // A missing member is a null pointer; the assertion protects the dereference on the next line.
  ASSERT_NE(obj.find("Sid"), nullptr);
  EXPECT_EQ(*obj.find("Sid"), "a");
  EXPECT_EQ(*obj.find("uid"), "c");  // an exact match wins
  EXPECT_EQ(*obj.find("UID"), "b");  // otherwise the first match ignoring case
  EXPECT_EQ(obj.find("missing"), nullptr);
  // The exact key is found although an earlier entry, Name, would match when case is ignored.
  EXPECT_EQ(*m.find("name"), "y");
  EXPECT_EQ(*m.find("NAME"), "x");
  EXPECT_EQ(m.find("1"), nullptr);  // only string keys
  // A list and a plain text have no members, so even an equal string inside them is not found.
  EXPECT_EQ(value(L({"Sid"})).find("Sid"), nullptr);
  EXPECT_EQ(value("Sid").find("Sid"), nullptr);
}

TEST(hproseTest, NormalizesKeysAndObjects) {
  // The integer key 1 and the text key "1" become the same key, which shows that the later entry
  // replaces the earlier. Maps are nested in an object and objects in a list, so the conversion
  // has to reach every depth.
  const value raw = L({
      M({{1, "a"}, {true, O("P", {{"x", M({{2.5, "b"}})}})}, {"1", "later wins"}}),
      O("Q", {{"list", L({O("R", {{"k", 1}})})}}),
      "plain",
  });
  // All keys are now text, with true and 2.5 written in their text form. Objects have become maps
  // of their fields, and the class name is gone.
  const value expected = L({
      M({{"1", "later wins"}, {"true", M({{"x", M({{"2.5", "b"}})}})}}),
      M({{"list", L({M({{"k", 1}})})}}),
      "plain",
  });
  EXPECT_EQ(normalize(raw), expected);
}

TEST(hproseTest, ReadsNumbersLikeLooselyTypedPeers) {
  // Doubles are cut toward zero, so -3.9 gives -3; NaN and 1e300, which do not fit, give the
  // lowest int64. The largest uint64 keeps its bits and reads as -1. Text counts only if it is
  // entirely a decimal number within range: a leading space, a trailing letter or too many digits
  // give 0. Bytes, booleans, null, lists and big integers also give 0.
  const struct {
    value v;
    int64_t n;
  } cases[] = {
      {5, 5},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<uint64_t>::max(), -1},
      {3.9, 3},
      {-3.9, -3},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<int64_t>::min()},
      {1e300, std::numeric_limits<int64_t>::min()},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {" 42", 0},
      {"4x", 0},
      {"", 0},
      {"99999999999999999999", 0},
      {true, 0},
      {nullptr, 0},
      {bigInt{"99999999999999999999"}, 0},
      {B("42"), 0},
      {L({1}), 0},
  };
  for (const auto& c : cases) {
    // Kinds such as null and bytes have no literal to print, so the text form identifies the row
    // in a failure message.
    SCOPED_TRACE(textForm(c.v));
    EXPECT_EQ(number(c.v), c.n);
  }
}

TEST(hproseTest, PrintsTextFormsLikeGo) {
  // Doubles change to exponent form at 1e+06 and below 0.0001, so 123456 stays plain while 1234567
  // becomes 1.234567e+06. Bytes are listed as decimal numbers, "hi" giving [104 105]. Map entries
  // are printed in key order and not in the order stored, and an object prints like a map, without
  // its class name.
  const struct {
    value v;
    std::string text;
  } cases[] = {
      {nullptr, "<nil>"},
      {true, "true"},
      {false, "false"},
      {-12, "-12"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {bigInt{"-99999999999999999999"}, "-99999999999999999999"},
      {1.5, "1.5"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1e-300, "1e-300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {"text", "text"},
      {B("hi"), "[104 105]"},
      {L({1, "a", L({})}), "[1 a []]"},
      {M({{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {O("P", {{"y", 2}, {"x", "v"}}), "map[x:v y:2]"},
      {errorValue{"boom"}, "boom"},
      {dateTime{"D20200102Z"}, "D20200102Z"},
      {guid{"0F8FAD5B-D9CB-469F-A165-70867728950E"}, "0F8FAD5B-D9CB-469F-A165-70867728950E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textForm(c.v), c.text);
  }
}

TEST(hproseTest, AccessorsAndCanonicalIntegers) {
  // An unsigned value that fits is stored as a signed integer, so the same number has one form
  // however it was built. Only values above the int64 range stay unsigned.
  EXPECT_EQ(value(uint64_t{5}).type(), value::kind::kInt);
  EXPECT_EQ(value(std::numeric_limits<uint64_t>::max()).type(), value::kind::kUint);
  EXPECT_EQ(value(7).toInt64(), 7);
  // Here a value outside the range yields nullopt, unlike number, which wraps it to -1.
  EXPECT_EQ(value(std::numeric_limits<uint64_t>::max()).toInt64(), std::nullopt);
  // A double is refused even when it is whole: the check is on the kind, not on the numeric value.
  EXPECT_EQ(value(7.0).toInt64(), std::nullopt);
  EXPECT_EQ(value("abc").asText(), "abc");
  // asText accepts both text and bytes, so a caller that has to tell them apart must look at the
  // type.
  EXPECT_EQ(B("abc").asText(), "abc");
  EXPECT_EQ(value(1).asText(), std::nullopt);
  // A bigInt counts as an integer by kind, even when its digits would fit in 64 bits.
  EXPECT_TRUE(value(bigInt{"1"}).isInteger());
  EXPECT_FALSE(value(1.0).isInteger());
}

}  // namespace
}  // namespace platform::hprose
