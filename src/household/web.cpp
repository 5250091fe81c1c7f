/*
 * Answers a browser in three steps: serve checks method and path, fetch collects the file from the
 * node, and send writes it out, with the page going through rewritePage first. The whole body is
 * in memory before any header is written, which is why a transfer that breaks halfway can still
 * become a clean 503. Requests share only members that stay constant and the client.
 */
#include "household/web.h"

namespace household {

namespace http = platform::http;

namespace {

constexpr std::string_view kPageType = "text/html; charset=utf-8";
constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";

// Keeps the joined address from getting a double slash before "vc" when the configured upstream
// ends in one.
std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void plainText(http::responseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(text);
}

void send(http::responseWriter& w, std::string_view type, std::string_view body) {
  w.header().set("Content-Type", std::string(type));
  w.writeHeader(200);
  // For HEAD the writer keeps only the length.
  (void)w.write(body);
}

}  // namespace

// Only the bare opening tag counts: one with attributes or in capitals is not found and stays in
// the page.
std::string rewritePage(std::string_view page) {
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  size_t open = page.find(kOpen);
  if (open == std::string_view::npos) return std::string(page);
  // Searching from `open` skips a stray closing tag earlier in the page, which would otherwise
  // give a range that ends before it starts.
  size_t close = page.find(kClose, open);
  if (close == std::string_view::npos) return std::string(page);
  std::string out;
  out.reserve(page.size() + kScriptReference.size());
  out.append(page.substr(0, open));
  out.append(kScriptReference);
  out.append(page.substr(close + kClose.size()));
  return out;
}

webFront::webFront(const core::config& cfg, std::chrono::milliseconds node_timeout)
    : files_url_(withoutTrailingSlashes(cfg.upstream) + "/vc/" + cfg.app_id + ":last/"),
      script_path_("/vc/" + cfg.app_id + ":last/marrowick.js"),
      client_(http::newClient([&] {
        // Built inside the initializer list because client_ is const and cannot be assigned later.
        http::clientOptions options;
        options.timeout = node_timeout;
        options.max_response_bytes = kMaxAppFileBytes;
        return options;
      }())) {}

// Nothing is written to `w` here; it is only asked whether the browser is still there.
platform::result<std::string> webFront::fetch(std::string_view file, http::responseWriter& w) {
  std::string body;
  // The body arrives piece by piece, so that a browser gone meanwhile ends the transfer; the
  // client gives up on its own after the time-out, past kMaxAppFileBytes and on a redirect (it
  // follows none, and only 200 is used).
  auto answer = client_->sendStreaming("GET", files_url_ + std::string(file), http::headerMap(), "",
                                       [&](std::string_view piece) -> platform::status {
                                         // The error returned here stops the transfer and comes
                                         // back as the result of sendStreaming.
                                         if (w.clientGone()) {
                                           return platform::fail("browser went away");
                                         }
                                         body.append(piece);
                                         return platform::ok();
                                       });
  if (!answer) return answer.error();
  if (answer->status != 200) {
    return platform::fail("node answered status " + std::to_string(answer->status));
  }
  return body;
}

void webFront::serve(http::request& r, http::responseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.writeHeader(405);
    return;
  }
  std::string path = http::requestPath(r);
  bool page = false;
  if (path == "/") {
    if (http::queryParameter(r, "household") != "1") {
      // The target carries the parameter, so the browser's next request passes the check above
      // instead of looping.
      w.header().set("Location", "/?household=1");
      w.writeHeader(307);
      return;
    }
    page = true;
  } else if (path != "/marrowick.js" && path != script_path_) {
    plainText(w, 404, "404 page not found\n");
    return;
  }
  // Both script paths lead to the same file on the node. A HEAD request fetches it too, since the
  // length is known only from the body.
  auto bytes = fetch(page ? "index.html" : "marrowick.js", w);
  if (!bytes) {
    plainText(w, 503, "Application unavailable\n");
    return;
  }
  if (page) {
    send(w, kPageType, rewritePage(*bytes));
  } else {
    send(w, kScriptType, *bytes);
  }
}

}  // namespace household
