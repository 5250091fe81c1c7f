/*
 * Builds the byte read on the virtual entry call. A reply without a string "bytes" is an error, so
 * the end of a file must arrive as empty text.
 */
#include "core/catalogs.h"

#include "platform/encoding.h"

namespace core {

platform::result<std::string> catalogs::readBytes(const user& member,
                                                  const std::map<std::string, std::string>& values) {
  ASSIGN_OR_RETURN(platform::json::value reply, entry(member, "file_read", values));
  const platform::json::value* bytes = reply.find("bytes");
  if (bytes == nullptr || !bytes->isString()) return platform::fail("file read gave no bytes");
  return platform::base64Decode(bytes->asString());
}

}  // namespace core
