/*
 * Checks the rules a configuration must meet and how it is read from JSON. Validation is driven by
 * a table: each case starts from one of two accepted configurations, changes it through a small
 * function and compares the whole error text. The two starting points stand for the household mode
 * and the node transport mode, which differ in the listen port, the origin scheme and the
 * isolation they ask for. Decoding is tested apart from validation, so a decoded configuration may
 * still be incomplete.
 */
#include "core/config.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// The accepted base for household mode. isolated_upstream has to be true here, and transport stays
// unset, which selects this mode.
config validHousehold() {
  config c;
  c.listen = "127.0.0.1:8443";
  c.public_url = "https://home.example";
  c.state_dir = "/tmp/state";
  c.tarnvel_root = "/tmp/root";
  c.tarnvel_binary = "/tmp/root/tarnvel";
  c.upstream = "http://127.0.0.1:4800";
  c.node_id = "node";
  c.app_id = "app";
  c.isolated_upstream = true;
  return c;
}

// Reuses the household values and changes what the other mode needs: the transport name, port 4811
// and no claim of isolation. private_right keeps its default, which this mode accepts only as 0.
config validNodeTransport() {
  config c = validHousehold();
  c.transport = "tarnvel";
  c.listen = "127.0.0.1:4811";
  c.isolated_upstream = false;
  return c;
}

struct configCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; a lambda
  // with captures would not convert.
  void (*change)(config&);
  // Picks the base that change is applied to: true for validNodeTransport, false for
  // validHousehold.
  bool node_transport;
  const char* want;  // "" = accepted
};

// Each refused case breaks one rule of an otherwise accepted base, so the expected text names that
// rule. Path errors quote the value with its backslashes doubled: the share \\nas\state appears in
// the message as "\\\\nas\\state". An origin may end in a single slash but may not carry a path,
// user info, query or fragment. The upstream host must be written as a loopback address, so
// neither localhost nor an escaped digit is accepted.
const configCase kCases[] = {
    {"household accepted", [](config&) {}, false, ""},
    {"node transport accepted", [](config&) {}, true, ""},
    {"transport in other case", [](config& c) { c.transport = "Tarnvel"; }, false,
     "unknown household transport"},
    {"origin with trailing slash", [](config& c) { c.public_url = "https://home.example/"; }, false,
     ""},
    {"origin with port", [](config& c) { c.public_url = "https://home.example:8443"; }, false, ""},
    {"origin with path", [](config& c) { c.public_url = "https://home.example/app"; }, false,
     "public_url must be an HTTPS origin"},
    {"origin with user info", [](config& c) { c.public_url = "https://u@home.example"; }, false,
     "public_url must be an HTTPS origin"},
    {"origin with query", [](config& c) { c.public_url = "https://home.example/?a=1"; }, false,
     "public_url must be an HTTPS origin"},
    {"origin with fragment", [](config& c) { c.public_url = "https://home.example#x"; }, false,
     "public_url must be an HTTPS origin"},
    {"plain http origin in household mode", [](config& c) { c.public_url = "http://home.example"; },
     false, "public_url must be an HTTPS origin"},
    {"plain http origin in node transport mode",
     [](config& c) { c.public_url = "http://home.example"; }, true, ""},
    {"origin without host", [](config& c) { c.public_url = "https:///x"; }, false,
     "public_url must be an HTTPS origin"},
    {"upstream by host name", [](config& c) { c.upstream = "http://localhost:4800"; }, false,
     "upstream must be a loopback HTTP URL"},
    {"upstream bracketed ::1 with port and slash",
     [](config& c) { c.upstream = "http://[::1]:4800/"; }, false, ""},
    {"upstream host spelled with an escape",
     [](config& c) { c.upstream = "http://127.0.0.%31:4800"; }, false,
     "upstream must be a loopback HTTP URL"},
    {"upstream over https", [](config& c) { c.upstream = "https://127.0.0.1:4800"; }, false,
     "upstream must be a loopback HTTP URL"},
    {"upstream with query", [](config& c) { c.upstream = "http://127.0.0.1:4800/?x"; }, false,
     "upstream must be a loopback HTTP URL"},
    {"node transport on another port", [](config& c) { c.listen = "127.0.0.1:4812"; }, true,
     "Tarnvel transport requires loopback port 4811 and private_right 0"},
    {"node transport with private right", [](config& c) { c.private_right = 7; }, true,
     "Tarnvel transport requires loopback port 4811 and private_right 0"},
    {"household without isolation", [](config& c) { c.isolated_upstream = false; }, false,
     "household mode requires Tarnvel RPC, /vc and IPFS routes isolated from clients; see "
     "README"},
    {"missing app id", [](config& c) { c.app_id.clear(); }, false,
     "incomplete identity configuration"},
    {"missing state dir", [](config& c) { c.state_dir.clear(); }, false,
     "incomplete identity configuration"},
    // Local paths that Windows would read as another file are refused on every system.
    {"state dir on a drive", [](config& c) { c.state_dir = "C:\\ProgramData\\Marrowick"; }, false,
     ""},
    {"state dir drive-relative", [](config& c) { c.state_dir = "C:state"; }, false,
     "state_dir \"C:state\": a drive letter without a folder after it is not accepted"},
    {"state dir on a share", [](config& c) { c.state_dir = "\\\\nas\\state"; }, false,
     "state_dir \"\\\\\\\\nas\\\\state\": network (UNC) and device paths are not accepted"},
    {"binary is a device", [](config& c) { c.tarnvel_binary = "/tmp/root/NUL.exe"; }, false,
     "tarnvel_binary \"/tmp/root/NUL.exe\": \"NUL.exe\" is a reserved device name"},
    {"root ends in a dot", [](config& c) { c.tarnvel_root = "/tmp/root."; }, false,
     "tarnvel_root \"/tmp/root.\": a name ends in a dot or a space"},
    {"key in a data stream", [](config& c) { c.tls_key = "C:\\keys\\tls.key:hidden"; }, false,
     "tls_key \"C:\\\\keys\\\\tls.key:hidden\": a colon is only accepted after a drive letter"},
};

TEST(ConfigTest, Validation) {
  for (const auto& tc : kCases) {
    // The base is built anew for every case, so one case's change cannot reach the next.
    config c = tc.node_transport ? validNodeTransport() : validHousehold();
    tc.change(c);
    auto result = validateConfig(c);
    if (*tc.want == '\0') {
      EXPECT_TRUE(result) << tc.name << ": " << result.error().text();
    } else {
      // A fatal check, because the next line reads the error, which exists only when validation
      // failed.
      ASSERT_FALSE(result) << tc.name;
      EXPECT_EQ(result.error().text(), tc.want) << tc.name;
    }
  }
}

TEST(ConfigTest, DecodeIgnoresUnknownKeysAndKeepsZeroValues) {
  auto c = decodeConfig(R"({"listen":"127.0.0.1:1","private_right":120,"other":[1,2],
                            "isolated_upstream":true})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->listen, "127.0.0.1:1");
  EXPECT_EQ(c->private_right, 120u);
  EXPECT_TRUE(c->isolated_upstream);
  // A key absent from the document leaves its field empty, and decoding does not report it.
  EXPECT_EQ(c->transport, "");
}

TEST(ConfigTest, DecodeRefusesWrongTypes) {
  EXPECT_FALSE(decodeConfig(R"({"listen":5})"));
  // A negative number is refused as a wrong type instead of wrapping round to a large unsigned
  // value.
  EXPECT_FALSE(decodeConfig(R"({"private_right":-1})"));
  EXPECT_FALSE(decodeConfig("not json"));
}

TEST(ConfigTest, OriginDropsTrailingSlashes) {
  config c;
  c.public_url = "https://home.example//";
  EXPECT_EQ(c.origin(), "https://home.example");
}

}  // namespace
}  // namespace core
