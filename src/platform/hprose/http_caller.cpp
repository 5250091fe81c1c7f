// Hprose calls over HTTP: the request bytes are the POST body, the reply bytes the answer body.

#include <fmt/format.h>

#include "platform/hprose/client.h"
#include "platform/hprose/codec.h"
#include "platform/http.h"

namespace platform::hprose {

namespace {

http::clientOptions clientOptions(const httpCallerOptions& options) {
  http::clientOptions out;
  out.timeout = options.timeout;
  out.max_response_bytes = options.max_reply_bytes;
  return out;
}

// Thread-safe: the HTTP client is, and nothing else is shared.
class httpCaller : public caller {
 public:
  httpCaller(std::string endpoint, httpCallerOptions options)
      : endpoint_(std::move(endpoint)), http_(http::newClient(clientOptions(options))) {}

  result<value> call(std::string_view method, const list& args) override {
    auto answer = http_->send("POST", endpoint_, {}, encodeCall(method, args));
    if (!answer) return answer.error().wrap(fmt::format("{} call failed", method));
    if (answer->status != 200) {
      return fail(fmt::format("{} call failed: HTTP status {}", method, answer->status));
    }
    auto decoded = decodeReply(answer->body);
    if (!decoded) return decoded.error().wrap(fmt::format("{} reply", method));
    if (decoded->isError()) return fail(*decoded->error);
    return std::move(decoded->result);
  }

 private:
  const std::string endpoint_;
  const std::unique_ptr<http::client> http_;
};

}  // namespace

std::unique_ptr<caller> newHttpCaller(std::string endpoint, httpCallerOptions options) {
  return std::make_unique<httpCaller>(std::move(endpoint), options);
}

}  // namespace platform::hprose
