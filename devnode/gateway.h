#pragma once

// The node's HTTP content gateway, for GET and HEAD:
//   /ipfs/<cid>[/path]         stored content (anyone may read content by its id)
//   /vc/<mid>:<version>/<path> a container's files, with the store's read rules for anonymous
//                              callers (so: published versions of public containers)
// A folder is answered with its "index.html" when it has one. A single byte range
// ("Range: bytes=a-b", "a-" or "-n") is answered 206 with Content-Range, an unsatisfiable one
// 416; no range (or several) gives 200 with the whole content.

#include "platform/http.h"

namespace devnode {

class store;

// True when the request's path belongs to the gateway.
bool isGatewayPath(std::string_view path);

// Answers one gateway request. Thread-safe.
void serveGateway(store& s, platform::http::request& r, platform::http::responseWriter& w);

}  // namespace devnode
