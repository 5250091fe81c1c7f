// The household web app served by the real service from the node stand-in's application
// container, over the service's TLS listener with its common headers.

#include <gtest/gtest.h>

#include "devnode/test_control.h"
#include "platform/http.h"
#include "running_household.h"

namespace household::testing {
namespace {

namespace http = platform::http;

class WebE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = h_.start();
    // The fingerprint and endpoint are read only after a successful start. Pinning the fingerprint
    // lets the client accept the household's own certificate.
    ASSERT_TRUE(started) << started.error().text();
    http::clientOptions options;
    options.pinned_sha256 = h_.fingerprint;
    client_ = http::newClient(options);
  }
  // A request that gets no answer marks the test failed and yields an empty response, so the
  // caller's checks can still run.
  http::response send(const std::string& method, const std::string& target,
                      const http::headerMap& headers = {}) {
    auto answer = client_->send(method, h_.endpoint + target, headers, "");
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : http::response();
  }

  // Declared before the client, so it is destroyed after it.
  runningHousehold h_;
  std::unique_ptr<http::client> client_;
};

TEST_F(WebE2eTest, TheAppComesFromTheNodeOnEveryRequest) {
  // The 307 itself is checked, so this relies on the client returning redirects and not following
  // them.
  http::response redirect = send("GET", "/?n=" + h_.node_id);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header.get("Location"), "/?household=1");
  EXPECT_EQ(redirect.header.get("Cache-Control"), "no-store");

  http::response page = send("GET", "/?household=1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.header.get("Referrer-Policy"), "no-referrer");
  // The node's page (the stand-in's built-in one) with its inline script replaced.
  EXPECT_NE(page.body.find("<script type=\"module\" src=\"/marrowick.js\"></script>"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("Loading"), std::string::npos) << page.body;

  // The container path and the short path must give the same script: this body is the reference
  // for the HEAD length and for the last request below.
  http::response script = send("GET", "/vc/marrowick-household:last/marrowick.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("development node page"), std::string::npos) << script.body;
  http::response head = send("HEAD", "/marrowick.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body but announces the length that GET would have.
  EXPECT_EQ(head.header.get("Content-Length"), std::to_string(script.body.size()));

  EXPECT_EQ(send("GET", "/nothing-here").status, 404);
  http::headerMap foreign;
  foreign.set("Origin", "https://elsewhere.example");
  // The same target was answered with 200 above; only the Origin header differs.
  EXPECT_EQ(send("GET", "/?household=1", foreign).status, 403);

  // A node that fails answers 503 while it fails, and the next request tries again.
  devnode::testControl control(h_.node->url());
  // Exactly one node request gets a 500. The service must pass it on as its own 503 with a fixed
  // text, and must not remember the failure: the next request has to return the full script.
  ASSERT_TRUE(control.gatewayStatus(500, 1));
  http::response failed = send("GET", "/marrowick.js");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "Application unavailable\n");
  EXPECT_EQ(send("GET", "/marrowick.js").body, script.body);
}

}  // namespace
}  // namespace household::testing
