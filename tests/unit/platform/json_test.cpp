/*
 * Pins down the exact text the JSON encoders produce, the value kinds and errors the parser
 * returns, and how typed fields are decoded from a parsed object. Table cases pass through one
 * loop per test, with the input or expected text added to many failure messages so the bad row can
 * be found. Several tests send parsed values back through the encoder, so a change to escaping,
 * key order or number formatting can fail parser tests too. The tests share no state, and the
 * parsing loops assert success or failure before they touch the value or the error.
 */
#include "platform/json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace platform::json {
namespace {

std::string compact(const value& v) {
  return encodeCompact(v);
}

TEST(jsonWriterTest, EscapesStringsLikeGo) {
  struct escapeCase {
    std::string input;
    std::string want;
  };
  const escapeCase cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u00e9\u20ac\U0001F600\u2027\u202a", "\"\u00e9\u20ac\U0001F600\u2027\u202a\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const escapeCase& c : cases) {
    EXPECT_EQ(compact(value(c.input)), c.want) << c.want;
  }
}

TEST(jsonWriterTest, FormatsFloatsLikeGo) {
  struct floatCase {
    double input;
    const char* want;
  };
  // Exponent form starts at magnitude 1e21 and again below 1e-6, so 1e20 is spelled out in full
  // and 1e-6 becomes 0.000001. Exponents carry a plus sign when positive and no zero padding,
  // hence 1e-7. Digits are the shortest that read back to the same double: 1.2345678901234567e19
  // has 17 of them and is padded with three zeros to reach 20 places. Negative zero keeps its
  // sign.
  const floatCase cases[] = {
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {0.1, "0.1"},
      {100, "100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.5, "123456789.5"},
      {1.2345678901234567e19, "12345678901234567000"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const floatCase& c : cases) {
    EXPECT_EQ(compact(value(c.input)), c.want);
  }
}

TEST(jsonWriterTest, WritesIntegerExtremesAndBytes) {
  EXPECT_EQ(compact(value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(compact(value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact(value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  writer w;
  w.beginArray();
  // Binary data is written as padded base64. The five bytes 00 ff 20 68 69 split into 00 ff 20,
  // giving AP8g, and 68 69, giving aGk= with one pad character. The length argument is needed
  // because the data begins with NUL. Empty input still yields an element, the empty string.
  w.bytes(std::string("\x00\xff hi", 5));
  w.bytes("");
  w.endArray();
  EXPECT_EQ(w.text(), R"(["AP8gaGk=",""])");
}

TEST(jsonWriterTest, SortsGenericObjectKeysByBytes) {
  // Keys are inserted out of order so that the output order must come from sorting. Bytes are
  // compared as unsigned: Z (5a) precedes a (61), a prefix precedes its extension, and é, whose
  // UTF-8 form starts with c3, comes last. Signed comparison would move é ahead of the ASCII
  // letters.
  object members;
  members["b"] = 1;
  members["\u00e9"] = 2;
  members["a"] = 3;
  members["Z"] = 4;
  members["a\x01"] = 5;
  members[""] = 6;
  EXPECT_EQ(compact(value(members)), R"({"":6,"Z":4,"a":3,"a\u0001":5,"b":1,"é":2})");
}

// A record written field by field, in declaration order, with an optional field left out when
// empty as Go's ",omitempty" does. The order is not sorted: "version" precedes "name".
struct sampleRecord {
  int64_t version = 0;
  std::string name;
  std::string note;  // omitted when empty
  bool enabled = false;
};

// Fields appear in call order, since the writer streams them and does not sort. It also places the
// commas and line breaks, so a skipped field leaves no gap.
std::string writeRecord(const sampleRecord& r, bool indent) {
  writer w(indent);
  w.beginObject();
  w.intField("version", r.version);
  w.stringField("name", r.name);
  // Omission is decided here by the caller; an empty string passed to the writer would still be
  // written.
  if (!r.note.empty()) w.stringField("note", r.note);
  w.boolField("enabled", r.enabled);
  w.endObject();
  return w.take();
}

TEST(jsonWriterTest, WritesRecordFieldsInOrderAndOmitsEmptyOnes) {
  EXPECT_EQ(writeRecord({2, "kitchen", "", true}, false),
            R"({"version":2,"name":"kitchen","enabled":true})");
  EXPECT_EQ(writeRecord({2, "kitchen", "a & b", false}, false),
            R"({"version":2,"name":"kitchen","note":"a \u0026 b","enabled":false})");
  EXPECT_EQ(writeRecord({1, "x", "", false}, true),
            "{\n  \"version\": 1,\n  \"name\": \"x\",\n  \"enabled\": false\n}");
}

TEST(jsonWriterTest, IndentsNestedValuesWithTwoSpaces) {
  // A default value is null and becomes an object on the first keyed access. The chained lookups
  // below create the missing levels in the same way.
  value doc;
  doc["list"] = array{1, "two", array{}, object{}, object{{"k", nullptr}}};
  doc["empty"] = object{};
  doc["nested"]["deeper"]["flag"] = true;
  doc["number"] = 0.5;
  const char* want =
      "{\n"
      "  \"empty\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"two\",\n"
      "    [],\n"
      "    {},\n"
      "    {\n"
      "      \"k\": null\n"
      "    }\n"
      "  ],\n"
      "  \"nested\": {\n"
      "    \"deeper\": {\n"
      "      \"flag\": true\n"
      "    }\n"
      "  },\n"
      "  \"number\": 0.5\n"
      "}";
  EXPECT_EQ(encodeIndented(doc), want);
  // The line form is the compact form plus one newline, whereas the indented form ends without
  // one. Empty arrays and objects stay on one line in both.
  EXPECT_EQ(encodeLine(doc),
            "{\"empty\":{},\"list\":[1,\"two\",[],{},{\"k\":null}],"
            "\"nested\":{\"deeper\":{\"flag\":true}},\"number\":0.5}\n");
  EXPECT_EQ(encodeIndented(array{}), "[]");
  EXPECT_EQ(encodeIndented(value("x")), "\"x\"");
  EXPECT_EQ(encodeLine(value()), "null\n");
}

TEST(jsonParseTest, KeepsIntegerKinds) {
  struct numberCase {
    const char* text;
    value::kind kind;
  };
  // Text without a fraction or exponent becomes a signed integer if it fits, then unsigned, then
  // double. So 9223372036854775807 is kInt, one more is kUint, and 18446744073709551616 falls back
  // to kDouble. A fraction or exponent selects kDouble even for whole numbers such as 1.0 and 1e3.
  const numberCase cases[] = {
      {"0", value::kind::kInt},
      {"-9223372036854775808", value::kind::kInt},
      {"9223372036854775807", value::kind::kInt},
      {"9223372036854775808", value::kind::kUint},
      {"18446744073709551615", value::kind::kUint},
      {"18446744073709551616", value::kind::kDouble},
      {"-9223372036854775809", value::kind::kDouble},
      {"1.0", value::kind::kDouble},
      {"1e3", value::kind::kDouble},
      {"-0.0", value::kind::kDouble},
  };
  for (const numberCase& c : cases) {
    result<value> v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->toUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->toInt64(), std::numeric_limits<int64_t>::min());
  // Conversions between integer kinds are range checked and give nullopt instead of wrapping. A
  // double is refused even when it is whole, as 2.0 shows.
  EXPECT_EQ(parse("18446744073709551615")->toInt64(), std::nullopt);
  EXPECT_EQ(parse("-1")->toUint64(), std::nullopt);
  EXPECT_EQ(parse("2.0")->toInt64(), std::nullopt);
}

TEST(jsonParseTest, ReadsFloatsWithCorrectRounding) {
  struct floatCase {
    const char* text;
    double want;
  };
  // Underflow is accepted and gives zero, unlike overflow, which is a parse error. A zero mantissa
  // stays zero however large the exponent. The last row has a 17-digit integer mantissa, so its
  // exponent 292 plus 16 gives 308, the largest finite double.
  const floatCase cases[] = {
      {"0.1", 0.1},
      {"1e21", 1e21},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 5e-324},
      {"1e-400", 0.0},
      {"0e999999", 0.0},
      // Exactly halfway between 1 and the next double: rounds to even.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"17976931348623157e292", 1.7976931348623157e308},
  };
  for (const floatCase& c : cases) {
    result<value> v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    // Exact equality is deliberate: a result one rounding step away must fail.
    EXPECT_EQ(v->asDouble(), c.want) << c.text;
  }
  // Zero and negative zero compare equal as doubles, so the sign is checked through the encoded
  // text.
  result<value> negative_zero = parse("-1e-400");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_EQ(compact(*negative_zero), "-0");
}

TEST(jsonParseTest, ParsesDocumentsAndKeepsTheLastDuplicateKey) {
  // The surrounding spaces check that outer whitespace is accepted. The second x replaces the
  // first, leaving one member, and b comes before a in the input so that the output shows sorting.
  result<value> v = parse(R"( {"b": [true, false, null], "a": {"x": "1", "x": "2"}, "a2": 1} )");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->find("a")->find("x")->asString(), "2");
  EXPECT_EQ(v->find("a")->asObject().size(), 1u);
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(compact(*v), R"({"a":{"x":"2"},"a2":1,"b":[true,false,null]})");
}

TEST(jsonParseTest, ReplacesInvalidUtf8AndDecodesEscapes) {
  result<value> v = parse("{\"k\xff\": \"a\xc3(\\u00e9\\ud83d\\ude00\\u003c\"}");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const value* member = v->find("k\xef\xbf\xbd");
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->asString(), "a\xef\xbf\xbd(\u00e9\U0001F600<");
  // Escapes are not remembered: é and the emoji return as plain UTF-8, and only the < is escaped
  // again.
  EXPECT_EQ(compact(*v), "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd(\u00e9\U0001F600\\u003c\"}");
}

TEST(jsonParseTest, DecodesLoneSurrogateEscapesAsReplacementCharacters) {
  struct surrogateCase {
    std::string text;
    std::string want;
  };
  const surrogateCase cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x\ud83d\ude00")", "\xef\xbf\xbdx\U0001F600"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\U00010000"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const surrogateCase& c : cases) {
    result<value> v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->asString(), c.want) << c.text;
  }
  result<value> in_key = parse(R"({"\udfff": 1})");
  ASSERT_TRUE(in_key.has_value());
  EXPECT_NE(in_key->find("\xef\xbf\xbd"), nullptr);
}

TEST(jsonParseTest, RejectsMalformedDocuments) {
  struct errorCase {
    std::string text;
    std::string want;  // the whole error text, or empty to only require a failure
  };
  // Offsets count bytes from zero: in the second case the stray x is at 8, after the seven-byte
  // object and a space. A number out of range is reported at its end, so 1e400 gives 5.
  const errorCase cases[] = {
      {"", "invalid JSON: incomplete JSON at offset 0"},
      {"{\"a\":1} x", "invalid JSON: extra data at offset 8"},
      {"[1,]", "invalid JSON: syntax error at offset 3"},
      {"1e400", "invalid JSON: number 1e400 is out of range at offset 5"},
      {"{", ""},
      {"nul", ""},
      {"'a'", ""},
      {"NaN", ""},
      {"[1] [2]", ""},
      {"{\"a\" 1}", ""},
      {"\"\x01\"", ""},
      {"\"\\x\"", ""},
      {"/* c */ 1", ""},
      {"01", ""},
  };
  for (const errorCase& c : cases) {
    result<value> v = parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(v.error().text(), c.want);
    }
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(v.error().text().rfind("invalid JSON: ", 0), 0u) << v.error().text();
  }
}

TEST(jsonParseTest, LimitsNestingDepth) {
  // One thousand open brackets are accepted. The extra outer bracket makes the one at offset 1000
  // the 1001st, and that is where the error is reported.
  const size_t kLimit = 1000;
  std::string deep = std::string(kLimit, '[') + std::string(kLimit, ']');
  result<value> v = parse(deep);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(encodeCompact(*v), deep);
  result<value> too_deep = parse("[" + deep + "]");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "invalid JSON: too deep at offset 1000");
}

TEST(jsonDecodeFieldTest, DecodesTypedFieldsLikeGo) {
  result<value> parsed = parse(R"({"s":"text","b":true,"i":-7,"u":18446744073709551615,
      "n":null,"f":1.0,"e":1e3,"neg":-1,"big":9223372036854775808,"o":{},"a":[]})");
  ASSERT_TRUE(parsed.has_value());
  // This refers into the parsed result, which must stay alive while fields are decoded.
  const value& obj = *parsed;

  std::string s = "keep";
  bool b = false;
  int64_t i = 42;
  uint64_t u = 42;
  ASSERT_TRUE(decodeField(obj, "s", s).has_value());
  ASSERT_TRUE(decodeField(obj, "b", b).has_value());
  ASSERT_TRUE(decodeField(obj, "i", i).has_value());
  ASSERT_TRUE(decodeField(obj, "u", u).has_value());
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());

  // Absent and null members leave the field as it was.
  s = "keep";
  i = 42;
  ASSERT_TRUE(decodeField(obj, "absent", s).has_value());
  ASSERT_TRUE(decodeField(obj, "n", s).has_value());
  ASSERT_TRUE(decodeField(obj, "n", i).has_value());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 42);

  struct errorCase {
    const char* key;
    char type;  // s, b, i or u
    const char* want;
  };
  // A value of the wrong kind is reported by kind alone, while a number that does not suit an
  // integer target is quoted too. The quoted text is formatted from the parsed value, not copied
  // from the input: 1.0 appears as 1 and 1e3 as 1000.
  const errorCase cases[] = {
      {"s", 'i', "json: cannot unmarshal string into field s of type int64"},
      {"i", 's', "json: cannot unmarshal number into field i of type string"},
      {"b", 'u', "json: cannot unmarshal bool into field b of type uint64"},
      {"o", 'b', "json: cannot unmarshal object into field o of type bool"},
      {"a", 's', "json: cannot unmarshal array into field a of type string"},
      {"f", 'i', "json: cannot unmarshal number 1 into field f of type int64"},
      {"e", 'u', "json: cannot unmarshal number 1000 into field e of type uint64"},
      {"neg", 'u', "json: cannot unmarshal number -1 into field neg of type uint64"},
      {"big", 'i',
       "json: cannot unmarshal number 9223372036854775808 into field big of type int64"},
  };
  for (const errorCase& c : cases) {
    std::string s2;
    bool b2 = false;
    int64_t i2 = 5;
    uint64_t u2 = 5;
    status st;
    // The type of the output variable selects the decoder, so each letter needs its own call; u
    // takes the default branch.
    switch (c.type) {
      case 's':
        st = decodeField(obj, c.key, s2);
        break;
      case 'b':
        st = decodeField(obj, c.key, b2);
        break;
      case 'i':
        st = decodeField(obj, c.key, i2);
        break;
      default:
        st = decodeField(obj, c.key, u2);
        break;
    }
    ASSERT_FALSE(st.has_value()) << c.key;
    EXPECT_EQ(st.error().text(), c.want);
    // A failed decode must leave the integer targets at their starting value.
    EXPECT_EQ(i2, 5);
    EXPECT_EQ(u2, 5u);
  }
}

TEST(jsonValueTest, BuildsAndComparesValues) {
  value v;
  EXPECT_TRUE(v.isNull());
  v["a"]["b"] = "c";
  EXPECT_TRUE(v.isObject());
  EXPECT_EQ(v.find("a")->find("b")->asString(), "c");
  EXPECT_EQ(v, parse(R"({"a":{"b":"c"}})").value());
  // Equality includes the number kind, so 1 as signed, unsigned and double are three different
  // values. Adding 0ull makes the last operand a 64-bit unsigned integer.
  EXPECT_NE(value(1), value(1.0));
  EXPECT_NE(value(1), value(1u + 0ull));
  EXPECT_DOUBLE_EQ(value(3).asDouble(), 3.0);
  EXPECT_TRUE(value(2.5).isNumber());
  EXPECT_FALSE(value(2.5).isInteger());
}

}  // namespace
}  // namespace platform::json
