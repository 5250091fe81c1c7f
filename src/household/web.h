#pragma once

// The web front: serves the household web app, whose two files (the page "index.html" and the
// script "marrowick.js") are published in the household application's container on the node, from
// the service's own origin, so that the app and the signed requests it sends share that origin.
// Both files are fetched from the node's local HTTP interface on every request and passed on;
// nothing is cached, so a node that failed is tried again by the next request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "platform/http.h"

namespace household {

// The largest file taken from the node, and how long the node may take to send it.
inline constexpr size_t kMaxAppFileBytes = 4194304;
inline constexpr std::chrono::milliseconds kNodeTimeout{15000};

// The reference to the script that replaces the page's first inline script.
inline constexpr std::string_view kScriptReference =
    "<script type=\"module\" src=\"/marrowick.js\"></script>";

// Replaces the first "<script>" element (from "<script>" to the first "</script>" after it) by
// kScriptReference; a page without such an element is given back unchanged.
std::string rewritePage(std::string_view page);

// The handler of every path of the main listener not taken by another route. GET and HEAD only
// (405 otherwise): "/?household=1" the rewritten page, "/" otherwise a 307 redirect there,
// "/marrowick.js" and "/vc/APP_ID:last/marrowick.js" the script, anything else 404. A node that
// fails, answers anything but 200, redirects, takes longer than the time-out or sends more than
// kMaxAppFileBytes gives 503 "Application unavailable". Thread-safe.
class webFront {
 public:
  // `node_timeout` is kNodeTimeout in the service; tests pass a shorter one.
  explicit webFront(const core::config& cfg, std::chrono::milliseconds node_timeout = kNodeTimeout);
  webFront(const webFront&) = delete;
  webFront& operator=(const webFront&) = delete;

  void serve(platform::http::request& r, platform::http::responseWriter& w);

 private:
  // Fetches one file of the application's latest version; errors when unusable.
  platform::result<std::string> fetch(std::string_view file, platform::http::responseWriter& w);

  // Constant after construction.
  const std::string files_url_;    // upstream + "/vc/" + app_id + ":last/"
  const std::string script_path_;  // "/vc/" + app_id + ":last/marrowick.js"
  // Thread-safe itself.
  const std::unique_ptr<platform::http::client> client_;
};

}  // namespace household
