#pragma once

// The main listener's request routing and the handler every route sits behind.

#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "platform/http.h"

namespace app {

// Routes by path as Go's ServeMux does: a pattern ending in "/" matches its whole subtree, any
// other pattern only itself; the longest matching pattern wins; nothing matching answers 404.
// Not thread-safe while routes are added; read-only (and thread-safe) once serving.
class routeTable {
 public:
  void add(std::string pattern, platform::http::handler h);
  void serve(platform::http::request& r, platform::http::responseWriter& w) const;

 private:
  std::vector<std::pair<std::string, platform::http::handler>> routes_;
};

// Wraps `next` with the security headers every answer carries, the browser origin check and the
// answer to cross-origin preflight requests. `origin` is the one allowed browser origin.
platform::http::handler withSecurityHeaders(std::string origin, platform::http::handler next);

// "/health": the service name, protocol version and node id, for every method.
void health(const core::config& cfg, platform::http::responseWriter& w);

}  // namespace app
