#include "client/drive.h"

#include <string>

namespace client {

namespace json = platform::json;

platform::result<json::value> health(caller& c) {
  return c.call("health");
}

platform::result<json::value> accessCheck(caller& c, std::string_view action,
                                          std::string_view resource_kind) {
  return c.call("access_check",
                {{"action", std::string(action)}, {"resource_kind", std::string(resource_kind)}});
}

platform::result<json::value> storageStatus(caller& c) {
  return c.call("storage_get");
}

platform::result<json::value> setStorageLimit(caller& c, uint64_t gigabytes) {
  return c.call("storage_set_limit", {{"storage_max_gb", std::to_string(gigabytes)}});
}

}  // namespace client
