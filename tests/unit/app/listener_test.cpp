// The security-header and origin handler in front of every route.

#include <gtest/gtest.h>

#include "app/listener.h"
#include "core/config.h"
#include "platform/http.h"

namespace app {
namespace {

namespace http = platform::http;

// A trailing slash in the configured URL is dropped, but the header is compared byte for byte: a
// slash, a capital letter or another port gives 403. A missing header passes, while an empty one
// is refused.
TEST(ListenerTest, OnlyTheExactPublicOriginIsAllowed) {
  struct {
    const char* public_url;
    const char* origin;  // nullptr: no Origin header
    int status;
  } cases[] = {
      {"https://home.example:8443", nullptr, 200},
      {"https://home.example:8443", "https://home.example:8443", 200},
      {"https://home.example:8443/", "https://home.example:8443", 200},
      {"https://home.example:8443", "https://home.example:8443/", 403},
      {"https://home.example:8443/", "https://home.example:8443/", 403},
      {"https://home.example:8443", "https://Home.example:8443", 403},
      {"https://home.example:8443/", "HTTPS://home.example:8443", 403},
      {"https://home.example:8443", "https://home.example:8444", 403},
      {"https://home.example:8443", "", 403},
  };
  for (const auto& tc : cases) {
    core::config cfg;
    cfg.public_url = tc.public_url;
    bool reached = false;
    auto handler = withSecurityHeaders(cfg.origin(), [&](http::request&, http::responseWriter& w) {
      reached = true;
      w.writeHeader(200);
    });
    http::request r;
    r.method = "POST";
    r.target = "/v1/request";
    // Setting the header only for a non-null origin keeps "absent" apart from "present but empty",
    // which have opposite outcomes.
    if (tc.origin != nullptr) r.header.set("Origin", tc.origin);
    http::recordedResponse w;
    handler(r, w);
    std::string name = std::string(tc.public_url) + " / " + (tc.origin ? tc.origin : "(none)");
    EXPECT_EQ(w.statusCode(), tc.status) << name;
    // The inner handler must run exactly when the answer is 200; a refusal is written by the
    // wrapper alone. The no-store header is required on both paths.
    EXPECT_EQ(reached, tc.status == 200) << name;
    EXPECT_EQ(w.header().get("Cache-Control"), "no-store") << name;
    if (tc.status == 403) {
      EXPECT_EQ(w.body(), "origin refused") << name;
      EXPECT_FALSE(w.header().has("Access-Control-Allow-Origin")) << name;
    } else if (tc.origin != nullptr) {
      EXPECT_EQ(w.header().get("Access-Control-Allow-Origin"), "https://home.example:8443") << name;
    }
  }
}

// The wrapper answers OPTIONS itself with 204 and an empty body, listing the methods, and the
// route behind it is not run.
TEST(ListenerTest, OptionsIsAnsweredWithoutAnOrigin) {
  core::config cfg;
  cfg.public_url = "https://home.example/";
  bool reached = false;
  auto handler = withSecurityHeaders(
      cfg.origin(), [&](http::request&, http::responseWriter&) { reached = true; });
  http::request r;
  r.method = "OPTIONS";
  r.target = "/v1/request";
  http::recordedResponse w;
  handler(r, w);
  EXPECT_EQ(w.statusCode(), 204);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.header().get("Access-Control-Allow-Methods"), "POST,GET,HEAD");
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace app
