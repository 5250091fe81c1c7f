/*
 * Picks a handler for each request and puts the common headers and origin check in front of it. At
 * start-up the route table is filled, then wrapped by withSecurityHeaders, so a request passes the
 * origin check before its path is looked at. The table is not changed after that, which lets
 * requests share it without a lock.
 */
#include "app/listener.h"

#include "protocol/envelope.h"

namespace app {

namespace http = platform::http;

void routeTable::add(std::string pattern, http::handler h) {
  routes_.emplace_back(std::move(pattern), std::move(h));
}

void routeTable::serve(http::request& r, http::responseWriter& w) const {
  std::string path = http::requestPath(r);
  const http::handler* best = nullptr;
  size_t best_length = 0;
  for (const auto& [pattern, h] : routes_) {
    bool subtree = pattern.ends_with('/');
    bool match = subtree ? path.starts_with(pattern) : path == pattern;
    // Two matching patterns of equal length are the same text, so >= lets a later add replace an
    // earlier one. For "/v1/file" the exact pattern (8) beats "/" (1), while "/v1/file/" falls to
    // "/".
    if (match && pattern.size() >= best_length) {
      best = &h;
      best_length = pattern.size();
    }
  }
  if (best == nullptr) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    (void)w.write("404 page not found\n");
    return;
  }
  (*best)(r, w);
}

http::handler withSecurityHeaders(std::string origin, http::handler next) {
  return [origin = std::move(origin), next = std::move(next)](http::request& r,
                                                              http::responseWriter& w) {
    // Set before any branch, so the 403 and 204 answers carry them too.
    w.header().set("Cache-Control", "no-store");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Referrer-Policy", "no-referrer");
    // A request without an Origin header passes; one with an empty value is still compared.
    if (r.header.has("Origin")) {
      if (r.header.get("Origin") != origin) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(403);
        (void)w.write("origin refused");
        return;
      }
      w.header().set("Access-Control-Allow-Origin", origin);
    }
    // Answered here with or without an Origin, so OPTIONS never reaches a route.
    if (r.method == "OPTIONS") {
      w.header().set("Access-Control-Allow-Headers",
                     "Content-Type,X-Marrowick-Key,X-Marrowick-Signature");
      w.header().set("Access-Control-Allow-Methods", "POST,GET,HEAD");
      w.writeHeader(204);
      return;
    }
    next(r, w);
  };
}

void health(const core::config& cfg, http::responseWriter& w) {
  platform::json::value body;
  body["service"] = "marrowick-identity";
  body["version"] = 1;
  body["node_id"] = cfg.node_id;
  protocol::reply(w, 200, body);
}

}  // namespace app
