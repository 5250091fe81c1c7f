// The web front between real HTTP servers: a stand-in for the node's application routes that
// serves the app or answers with hostile replies, and the front itself, asked by an HTTP client as
// a browser would.

#include "household/web.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mutex.h"

namespace household {
namespace {

namespace http = platform::http;

// What the stand-in node answers for one file.
struct nodeAnswer {
  // The defaults let a table row name only what differs: {200, kPage} is a plain answer sent at
  // once, and {302, "", target} adds a redirect's target to an empty body.
  nodeAnswer(int s = 200, std::string b = "", std::string l = "",
             std::chrono::milliseconds d = std::chrono::milliseconds(0))
      : status(s), body(std::move(b)), location(std::move(l)), delay(d) {}
  int status;
  std::string body;
  std::string location;             // a redirect's target
  std::chrono::milliseconds delay;  // before answering
};

// The node's local HTTP interface: answers "/vc/app-1:last/FILE" as told, counts the requests of
// each file, 404 for anything else. Thread-safe.
class standInNode {
 public:
  // Port 0 makes the system pick a free port, so parallel test runs do not collide; url() reads
  // the chosen port back from the server.
  standInNode() {
    http::serverOptions options;
    options.listen = "127.0.0.1:0";
    server_ = *http::serve(std::move(options),
                           [this](http::request& r, http::responseWriter& w) { handle(r, w); });
  }
  ~standInNode() { server_->stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  void set(const std::string& file, nodeAnswer a) EXCLUDES(mu_) {
    platform::mutexGuard lock(mu_);
    answers_[file] = std::move(a);
  }
  // A file never asked for counts as 0, because operator[] creates the entry. Only files with an
  // answer set are counted: a request that ends in the 404 branch leaves no trace here.
  int requests(const std::string& file) EXCLUDES(mu_) {
    platform::mutexGuard lock(mu_);
    return counts_[file];
  }
  std::string lastMethod() EXCLUDES(mu_) {
    platform::mutexGuard lock(mu_);
    return last_method_;
  }

 private:
  // The answer is copied under the lock, and the delay and the writing come after it is released.
  // A slow answer therefore does not hold up set(), requests() or another request.
  void handle(http::request& r, http::responseWriter& w) EXCLUDES(mu_) {
    std::string path = http::requestPath(r);
    const std::string prefix = "/vc/app-1:last/";
    nodeAnswer a;
    {
      platform::mutexGuard lock(mu_);
      last_method_ = r.method;
      // The prefix is checked before it is cut off, so any other path, including one naming
      // another application, ends as "not found". "/vc/app-1:last/marrowick.js" looks up
      // "marrowick.js".
      auto it =
          path.starts_with(prefix) ? answers_.find(path.substr(prefix.size())) : answers_.end();
      if (it == answers_.end()) {
        w.writeHeader(404);
        return;
      }
      // Counted before the delay, so a request the front gives up on is counted as well.
      counts_[it->first]++;
      a = it->second;
    }
    std::this_thread::sleep_for(a.delay);
    if (!a.location.empty()) w.header().set("Location", a.location);
    w.writeHeader(a.status);
    (void)w.write(a.body);
  }

  platform::mutex mu_;
  std::map<std::string, nodeAnswer> answers_ GUARDED_BY(mu_);
  std::map<std::string, int> counts_ GUARDED_BY(mu_);
  std::string last_method_ GUARDED_BY(mu_);
  std::unique_ptr<http::server> server_;
};

// Holds two inline scripts and a style, so that a test can tell "the first script replaced" from
// "every script replaced", and can see that the bytes around it stay.
constexpr char kPage[] =
    "<!doctype html><html><head><title>Household</title>\n"
    "<script>console.log('inline')</script><style>p{}</style></head>\n"
    "<body><script>second()</script></body></html>\n";
constexpr char kScript[] = "export const app = 'household';\n";

class WebFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.set("index.html", {200, kPage});
    node_.set("marrowick.js", {200, kScript});
    core::config cfg;
    cfg.upstream = node_.url() + "//";  // trailing slashes are dropped
    cfg.app_id = "app-1";
    // The front waits 500 ms for the node, well below the 10 s the browser waits for the front. A
    // slow node thus shows up as the front's own answer and not as a failed request.
    front_ = std::make_unique<webFront>(cfg, std::chrono::milliseconds(500));
    http::serverOptions options;
    options.listen = "127.0.0.1:0";
    server_ = *http::serve(std::move(options), [this](http::request& r, http::responseWriter& w) {
      front_->serve(r, w);
    });
    http::clientOptions client_options;
    client_options.timeout = std::chrono::seconds(10);
    browser_ = http::newClient(client_options);
  }
  void TearDown() override { server_->stop(); }

  // A request that gets no response is recorded as a failure and yields a default response, so a
  // table goes on with its next row. Only POST carries a body.
  http::response get(const std::string& target, const std::string& method = "GET") {
    auto answer =
        browser_->send(method, "http://127.0.0.1:" + std::to_string(server_->port()) + target, {},
                       method == "POST" ? "x" : "");
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : http::response();
  }

  // Members are destroyed in reverse order: the front's server goes before the front its handler
  // calls, and the front before the node it asks.
  standInNode node_;
  std::unique_ptr<webFront> front_;
  std::unique_ptr<http::server> server_;
  std::unique_ptr<http::client> browser_;
};

// Without household=1 the root redirects to one fixed target, whatever the query held:
// "/?n=node-1" loses its n. The script is served both by its short path and by its path under the
// configured application, while "/index.html" is not offered at all.
TEST_F(WebFrontTest, RoutesAndMethods) {
  struct row {
    std::string method, target;
    int status;
    std::string location, type, body;
  } rows[] = {
      {"GET", "/", 307, "/?household=1", "", ""},
      {"GET", "/?household=0", 307, "/?household=1", "", ""},
      {"GET", "/?n=node-1", 307, "/?household=1", "", ""},
      {"GET", "/marrowick.js", 200, "", "text/javascript; charset=utf-8", kScript},
      {"GET", "/vc/app-1:last/marrowick.js", 200, "", "text/javascript; charset=utf-8", kScript},
      {"GET", "/vc/app-2:last/marrowick.js", 404, "", "", "404 page not found\n"},
      {"GET", "/index.html", 404, "", "", "404 page not found\n"},
      {"GET", "/marrowick.js/x", 404, "", "", "404 page not found\n"},
      {"POST", "/", 405, "", "", ""},
      {"PUT", "/marrowick.js", 405, "", "", ""},
  };
  for (const auto& r : rows) {
    http::response a = get(r.target, r.method);
    std::string what = r.method + " " + r.target;
    EXPECT_EQ(a.status, r.status) << what;
    // Compared in every row, so the rows with an empty location also prove that no redirect target
    // is sent. The client hands back the 307 itself and does not follow it.
    EXPECT_EQ(a.header.get("Location"), r.location) << what;
    if (!r.type.empty()) {
      EXPECT_EQ(a.header.get("Content-Type"), r.type) << what;
    }
    EXPECT_EQ(a.body, r.body) << what;
  }
  // The page is never fetched for a redirect.
  EXPECT_EQ(node_.requests("index.html"), 0);
}

TEST_F(WebFrontTest, ThePageRefersToTheScriptInPlaceOfItsFirstInlineScript) {
  http::response a = get("/?household=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body,
            "<!doctype html><html><head><title>Household</title>\n"
            "<script type=\"module\" src=\"/marrowick.js\"></script><style>p{}</style></head>\n"
            "<body><script>second()</script></body></html>\n");
  // Fetched again for every request: nothing is cached.
  get("/?household=1&n=node-1");
  // Two page requests made two fetches. The second one also shows that a further parameter beside
  // household=1 still gets the page.
  EXPECT_EQ(node_.requests("index.html"), 2);
}

// Only the exact text "<script>" with a later "</script>" is replaced, and only once. A tag with
// attributes does not match, a closing tag before the opening one is passed over, and an opening
// tag without an end leaves the page as it was.
TEST(RewritePage, Table) {
  const std::string ref(kScriptReference);
  struct row {
    std::string page, expected;
  } rows[] = {
      {"<p><script></script>after</p>", "<p>" + ref + "after</p>"},
      {"<script></script>", ref},
      {"a<script>x</script>b<script>y</script>c", "a" + ref + "b<script>y</script>c"},
      {"no script here", "no script here"},
      {"<script>unterminated", "<script>unterminated"},
      {"</script> before <script>x</script>!", "</script> before " + ref + "!"},
      {"<script type=\"module\">x</script>", "<script type=\"module\">x</script>"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(rewritePage(r.page), r.expected) << r.page;
}

TEST_F(WebFrontTest, AnEmptyFirstScriptIsReplacedAndTheRestFollowsUnchanged) {
  node_.set("index.html", {200, "<head><script></script>\n<title>t</title></head>"});
  EXPECT_EQ(get("/?household=1").body,
            "<head>" + std::string(kScriptReference) + "\n<title>t</title></head>");
}

// The front asks the node with GET even for a HEAD request, and Content-Length gives the size the
// body would have had.
TEST_F(WebFrontTest, HeadFetchesTheScriptAndAnswersHeadersOnly) {
  http::response a = get("/marrowick.js", "HEAD");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(a.header.get("Content-Length"), std::to_string(std::strlen(kScript)));
  EXPECT_EQ(node_.requests("marrowick.js"), 1);
  EXPECT_EQ(node_.lastMethod(), "GET");
}

TEST_F(WebFrontTest, ScriptsUpToFourMebibytes) {
  std::string exact(kMaxAppFileBytes, 'a');
  node_.set("marrowick.js", {200, exact});
  http::response a = get("/marrowick.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), kMaxAppFileBytes);
  // One byte over the limit refuses the whole file; it is not cut to size. The limit itself,
  // tested just before, is still allowed.
  node_.set("marrowick.js", {200, exact + "a"});
  a = get("/marrowick.js");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Application unavailable\n");
  // The page has the same limit: the 17 characters of the empty script element put it over.
  node_.set("index.html", {200, "<script></script>" + exact});
  EXPECT_EQ(get("/?household=1").status, 503);
}

// Any node status other than 200 in these rows becomes the same 503 and text, even 204, which is a
// success code, and 404, which is not passed on as such.
TEST_F(WebFrontTest, HostileOrFailingNodeAnswersGive503) {
  struct row {
    const char* name;
    nodeAnswer answer;
  } rows[] = {
      {"redirect", {302, "", "/vc/app-1:last/elsewhere.js"}},
      {"permanent redirect", {308, "", "http://127.0.0.1:1/marrowick.js"}},
      {"not found", {404, "missing"}},
      {"server error", {500, "boom"}},
      {"no content", {204, ""}},
      {"slower than the time-out", {200, kScript, "", std::chrono::milliseconds(1500)}},
  };
  node_.set("elsewhere.js", {200, kScript});
  for (const auto& r : rows) {
    node_.set("marrowick.js", r.answer);
    http::response a = get("/marrowick.js");
    EXPECT_EQ(a.status, 503) << r.name;
    EXPECT_EQ(a.body, "Application unavailable\n") << r.name;
  }
  // A redirect is not followed.
  EXPECT_EQ(node_.requests("elsewhere.js"), 0);
  // The next request tries the node again.
  node_.set("marrowick.js", {200, kScript});
  EXPECT_EQ(get("/marrowick.js").body, kScript);
}

// Calls the front directly with a recorded response, without a server around it. Nothing is
// expected to listen on port 1, so the connection to the node fails.
TEST(WebFrontNodeDown, Gives503) {
  core::config cfg;
  cfg.upstream = "http://127.0.0.1:1";
  cfg.app_id = "app-1";
  webFront front(cfg);
  http::request r;
  r.method = "GET";
  r.target = "/?household=1";
  http::recordedResponse w;
  front.serve(r, w);
  EXPECT_EQ(w.statusCode(), 503);
  EXPECT_EQ(w.body(), "Application unavailable\n");
}

// The other tests use a shorter time-out or the size constant itself, so they would still pass if
// these values changed. 4u << 20 is 4194304 bytes.
TEST(WebFrontDefaults, FifteenSecondsAndFourMebibytes) {
  EXPECT_EQ(kNodeTimeout, std::chrono::seconds(15));
  EXPECT_EQ(kMaxAppFileBytes, 4u << 20);
}

}  // namespace
}  // namespace household
