// Feeds arbitrary bytes to the Hprose reader as a reply and as a request. Whatever decodes must
// re-encode to bytes that decode again to the same encoding: reading never crashes, and the
// writer's output is always readable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hprose/codec.h"
#include "platform/hprose/value.h"

namespace {

using namespace platform::hprose;

// Touches the helpers that walk a decoded value, so that they meet every shape the reader makes.
void exercise(const value& v) {
  (void)textForm(v);
  (void)number(v);
  (void)normalize(v);
  (void)v.find("name");
}

void checkReply(std::string_view input) {
  auto decoded = decodeReply(input);
  if (!decoded) return;
  exercise(decoded->result);
  std::string wire = decoded->isError() ? encodeErrorReply(*decoded->error, decoded->headers)
                                        : encodeReply(decoded->result, decoded->headers);
  auto again = decodeReply(wire);
  if (!again) __builtin_trap();
  std::string wire_again = again->isError() ? encodeErrorReply(*again->error, again->headers)
                                            : encodeReply(again->result, again->headers);
  if (wire != wire_again) __builtin_trap();
}

void checkRequest(std::string_view input) {
  auto decoded = decodeRequest(input);
  if (!decoded) return;
  exercise(value(decoded->args));
  std::string wire = encodeCall(decoded->method, decoded->args, decoded->headers);
  auto again = decodeRequest(wire);
  if (!again) __builtin_trap();
  if (encodeCall(again->method, again->args, again->headers) != wire) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkReply(input);
  checkRequest(input);
  return 0;
}
