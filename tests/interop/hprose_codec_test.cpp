// Our Hprose writer's output as the npm reference implementation (@hprose/io, @hprose/rpc-core)
// reads it: each case is encoded here, decoded by decode.js, and compared with the JSON that
// decode.js prints for the intended data. Skipped when node or the npm packages are missing.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../unit/platform/temp_dir.h"
#include "platform/hprose/codec.h"
#include "platform/process.h"

namespace platform::hprose {
namespace {

// Set by a macro that the build must define. The directory is used for finding the npm packages,
// for locating decode.js and as the working directory of the run.
const std::filesystem::path kInteropDir = MARROWICK_INTEROP_DIR;

// One row of a test table. `wire` is encoded while the table is built, before node starts. `json`
// is compared as text, so key order, spacing and number spelling must match what decode.js prints
// exactly.
struct interopCase {
  std::string name;
  std::string wire;
  std::string json;
};

class hproseInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp also keeps the test body from running, so a body that does run can
    // rely on node_ being set.
    if (!std::filesystem::exists(kInteropDir / "node_modules" / "@hprose" / "rpc-core")) {
      GTEST_SKIP() << "npm packages missing in " << kInteropDir << " (run scripts/setup)";
    }
    result<std::string> node = findExecutable("node");
    if (!node) GTEST_SKIP() << "node is not on the search path";
    node_ = *node;
  }

  // Decodes each case's wire bytes in `mode` (value, request or reply) with one run of
  // decode.js and checks the JSON line it prints for that case.
  template <size_t N>
  void expectNpmDecodes(const std::string& mode, const interopCase (&cases)[N]) {
    // decode.js receives the mode, the path it writes to, then one input path per case. Results
    // come back through a file in the temporary directory, not through standard output.
    const std::string out = dir_.file("out");
    std::vector<std::string> args = {(kInteropDir / "decode.js").string(), mode, out};
    // The order of the paths is the only link between a case and its output line: in0 belongs to
    // the first line, in1 to the second.
    for (size_t i = 0; i < N; ++i) {
      args.push_back(dir_.file("in" + std::to_string(i)));
      // Binary mode keeps NUL and line feed bytes as encoded. The unnamed stream is destroyed at
      // the end of the statement, which flushes and closes the file before node opens it.
      std::ofstream(args.back(), std::ios::binary) << cases[i].wire;
    }
    status run =
        runProcess(node_, args, processOptions{kInteropDir.string(), std::chrono::seconds(60)});
    ASSERT_TRUE(run.has_value()) << run.error().text();
    std::ifstream lines(out, std::ios::binary);
    for (const interopCase& c : cases) {
      // A fresh string for each case: when the script printed too few lines, getline leaves it
      // empty and the comparison fails under the name of the case that got no line.
      std::string json;
      std::getline(lines, json);
      EXPECT_EQ(json, c.json) << c.name;
    }
  }

  std::string node_;
  tempDir dir_;
};

// Takes the class name first, then the fields in order, and wraps the object as a value so that it
// can stand in a list or a header beside plain scalars.
value O(std::string name, std::vector<field> fields) {
  return value(object{std::move(name), std::move(fields)});
}

// The expected JSON shows how types survive the trip. 2147483647 stays a plain number while
// 2147483648 comes back as a bigint; maps become lists of pairs, so keys such as 1 and true keep
// their type; a date without a time reads as midnight UTC. Session occurs twice with FileInfo
// between, so the later one must be tied to its own class and not to the latest one written.
TEST_F(hproseInteropTest, ReadsOurValues) {
  // Some literals are spelled with care. "a😀b" is split before the b because a hex escape takes
  // every hex digit that follows, and \x80b would be one escape. The smallest 32-bit integer is
  // -2147483647 - 1 since 2147483648 does not fit an int. Bytes that hold a NUL pass their length,
  // 4 here, or the string would end at the NUL.
  const interopCase cases[] = {
      {"strings",
       encodeValue(list{"", "A", "\xc3\xa9", "ab", "h\xc3\xa9llo", "\xe4\xbd\xa0\xe5\xa5\xbd",
                        "\xf0\x9f\x98\x80",
                        "a\xf0\x9f\x98\x80"
                        "b",
                        "say \"hi\""}),
       R"(["","A","é","ab","héllo","你好","😀","a😀b","say \"hi\""])"},
      {"integers",
       encodeValue(list{0, 9, -1, 10, 2147483647, -2147483647 - 1, int64_t{2147483648},
                        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<uint64_t>::max(),
                        bigInt{"-123456789012345678901234567890"}}),
       R"([0,9,-1,10,2147483647,-2147483648,{"bigint":"2147483648"},)"
       R"({"bigint":"9223372036854775807"},{"bigint":"-9223372036854775808"},)"
       R"({"bigint":"18446744073709551615"},{"bigint":"-123456789012345678901234567890"}])"},
      {"doubles",
       encodeValue(
           list{3.14, 0.1 + 0.2, 1e21, 1.5e-7, 1.0, -0.5, std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}),
       R"([3.14,0.30000000000000004,1e+21,1.5e-7,1,-0.5,{"double":"NaN"},)"
       R"({"double":"Infinity"},{"double":"-Infinity"}])"},
      {"constants", encodeValue(list{true, false, nullptr}), "[true,false,null]"},
      {"bytes", encodeValue(list{bytes{std::string("\x00\x01\"\xff", 4)}, bytes{""}}),
       R"([{"bytes":[0,1,34,255]},{"bytes":[]}])"},
      {"containers",
       encodeValue(list{list{}, map{}, map{{"a", 1}, {"bb", "xy"}},
                        map{{1, "one"}, {true, list{2}}},
                        value(list{value(list{value(list{"deep"})})})}),
       R"([[],{"map":[]},{"map":[["a",1],["bb","xy"]]},{"map":[[1,"one"],[true,[2]]]},)"
       R"([[["deep"]]]])"},
      {"objects",
       encodeValue(list{O("Session", {{"Sid", "s-123"}, {"Uid", "u-456"}}),
                        O("FileInfo", {{"Name", "a.txt"}, {"Size", 12}}),
                        O("Session", {{"Sid", "s-2"}, {"Uid", ""}}), O("Empty", {})}),
       R"([{"object":{"Sid":"s-123","Uid":"u-456"}},{"object":{"Name":"a.txt","Size":12}},)"
       R"({"object":{"Sid":"s-2","Uid":""}},{"object":{}}])"},
      {"error, date and GUID",
       encodeValue(list{errorValue{"1101:Permission denied"}, errorValue{""},
                        dateTime{"D20200102T030405.006Z"}, dateTime{"D20200102Z"},
                        guid{"0F8FAD5B-D9CB-469F-A165-70867728950E"}}),
       R"([{"error":"1101:Permission denied"},{"error":""},)"
       R"({"date":"2020-01-02T03:04:05.006Z"},{"date":"2020-01-02T00:00:00.000Z"},)"
       R"({"guid":"0F8FAD5B-D9CB-469F-A165-70867728950E"}])"},
  };
  expectNpmDecodes("value", cases);
}

// 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a reader that went
// through a double would print ...992. In the last case class P is used by an argument and by a
// header of the same call, and the values 1 and 2 must each come back in their own place.
TEST_F(hproseInteropTest, ReadsOurCalls) {
  const interopCase cases[] = {
      {"call", encodeCall("VCOpen", {"sid", "mid", "cur"}),
       R"({"method":"VCOpen","args":["sid","mid","cur"],"headers":[]})"},
      {"no arguments", encodeCall("List", {}), R"({"method":"List","args":[],"headers":[]})"},
      {"mixed arguments",
       encodeCall("Put", {bytes{"hi"}, int64_t{9007199254740993}, true, map{{"k", "v"}},
                          list{1, "x"}, nullptr, 1.5}),
       R"({"method":"Put","args":[{"bytes":[104,105]},{"bigint":"9007199254740993"},true,)"
       R"({"map":[["k","v"]]},[1,"x"],null,1.5],"headers":[]})"},
      {"headers and a class in both scopes",
       encodeCall("Set", {O("P", {{"x", 1}})}, {{"token", "abc"}, {"p", O("P", {{"x", 2}})}}),
       R"({"method":"Set","args":[{"object":{"x":1}}],)"
       R"("headers":[["token","abc"],["p",{"object":{"x":2}}]]})"},
  };
  expectNpmDecodes("request", cases);
}

// A null result and an empty error must stay distinct: the first decodes to "result":null, the
// second to "errorReply":"". An error is thus recognised by its kind and not by having a text.
TEST_F(hproseInteropTest, ReadsOurReplies) {
  const interopCase cases[] = {
      {"object", encodeReply(O("Session", {{"Sid", "S-sid"}, {"Uid", "U-mid"}})),
       R"({"result":{"object":{"Sid":"S-sid","Uid":"U-mid"}},"headers":[]})"},
      {"null", encodeReply(nullptr), R"({"result":null,"headers":[]})"},
      {"function list", encodeReply(list{"~", "VCOpen", "List"}),
       R"({"result":["~","VCOpen","List"],"headers":[]})"},
      {"error", encodeErrorReply("1101:Permission denied"),
       R"({"errorReply":"1101:Permission denied","headers":[]})"},
      {"empty error", encodeErrorReply(""), R"({"errorReply":"","headers":[]})"},
      {"headers", encodeReply("ok", {{"auth", true}}),
       R"({"result":"ok","headers":[["auth",true]]})"},
  };
  expectNpmDecodes("reply", cases);
}

}  // namespace
}  // namespace platform::hprose
