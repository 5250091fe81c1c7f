/*
 * Each public method builds a JSON object whose "action" member picks a fault and whose other
 * members carry its arguments, then hands it to post(). That helper sends the object to the daemon
 * and turns the reply into a status, so every method shares one idea of success. The object itself
 * holds just the URL and the HTTP client, both fixed at construction; the faults live in the
 * daemon and outlast this client.
 */
#include "devnode/test_control.h"

#include <utility>

namespace devnode {

using platform::json::array;
using platform::json::object;

testControl::testControl(std::string base_url)
    : url_(std::move(base_url) + "/devnode/control"),
      client_(platform::http::newClient(platform::http::clientOptions{})) {}

platform::status testControl::post(object body) {
  platform::http::headerMap headers;
  headers.set("Content-Type", "application/json");
  ASSIGN_OR_RETURN(
      auto response,
      client_->send("POST", url_, headers,
                    platform::json::encodeCompact(platform::json::value(std::move(body)))));
  // A failed send has already returned through the macro above. Here a reply came back, and
  // anything but 200, even another 2xx code, becomes an error that carries the code and the
  // daemon's text.
  if (response.status != 200) {
    return platform::error("control request failed: " + std::to_string(response.status) + " " +
                           response.body);
  }
  return platform::ok();
}

platform::status testControl::failNext(std::string_view method, int count, std::string_view text) {
  object o;
  o["action"] = "fail";
  o["method"] = method;
  o["count"] = count;
  o["error"] = text;
  return post(std::move(o));
}

platform::status testControl::failAfter(std::string_view method, int skip, int count,
                                        std::string_view text) {
  object o;
  o["action"] = "fail";
  o["method"] = method;
  // To fail the third call alone, pass skip 2 and count 1.
  o["skip"] = skip;
  o["count"] = count;
  o["error"] = text;
  return post(std::move(o));
}

platform::status testControl::alterAnswers(std::string_view method, int skip, int count,
                                           platform::json::value result) {
  object o;
  o["action"] = "answer";
  o["method"] = method;
  o["skip"] = skip;
  o["count"] = count;
  o["result"] = std::move(result);
  return post(std::move(o));
}

platform::status testControl::gatewayStatus(int status, int count) {
  object o;
  // The gateway faults share one action and are told apart by "mode". They name no method, since
  // they apply to gateway requests and not to RPCs.
  o["action"] = "gateway";
  o["mode"] = "status";
  o["status"] = status;
  o["count"] = count;
  return post(std::move(o));
}

platform::status testControl::gatewayContentRange(std::string_view range, int count) {
  object o;
  o["action"] = "gateway";
  o["mode"] = "content_range";
  o["content_range"] = range;
  o["count"] = count;
  return post(std::move(o));
}

platform::status testControl::gatewayShortBody(int count) {
  object o;
  o["action"] = "gateway";
  o["mode"] = "short_body";
  o["count"] = count;
  return post(std::move(o));
}

platform::status testControl::loseReply(std::string_view method, int count) {
  object o;
  o["action"] = "lose_reply";
  o["method"] = method;
  o["count"] = count;
  return post(std::move(o));
}

platform::status testControl::capScan(int count) {
  object o;
  o["action"] = "scan_cap";
  o["count"] = count;
  return post(std::move(o));
}

platform::status testControl::delay(std::string_view method, std::chrono::milliseconds delay) {
  object o;
  o["action"] = "delay";
  o["method"] = method;
  // Callers may pass a coarser duration, which converts implicitly: two seconds are sent as 2000.
  o["milliseconds"] = static_cast<int64_t>(delay.count());
  return post(std::move(o));
}

platform::status testControl::allowAnonymousReads(bool on) {
  object o;
  o["action"] = "anonymous_reads";
  o["enabled"] = on;
  return post(std::move(o));
}

platform::status testControl::markSessionsUnsafe(const std::vector<std::string>& sids) {
  object o;
  o["action"] = "unsafe_sessions";
  // An empty `sids` sends an empty list. It does not stand for all sessions, which need the
  // separate "all" member.
  array list;
  for (const auto& sid : sids) list.push_back(sid);
  o["sids"] = std::move(list);
  return post(std::move(o));
}

platform::status testControl::markAllSessionsUnsafe() {
  object o;
  o["action"] = "unsafe_sessions";
  o["all"] = true;
  return post(std::move(o));
}

platform::status testControl::hold() {
  object o;
  o["action"] = "hold";
  return post(std::move(o));
}

platform::status testControl::release() {
  object o;
  o["action"] = "release";
  return post(std::move(o));
}

platform::status testControl::reset() {
  object o;
  o["action"] = "reset";
  return post(std::move(o));
}

}  // namespace devnode
