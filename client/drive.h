#pragma once

// The member's drive and the node behind it. For now: the node's health, access checks and the
// household's storage limit; listing, transfers, shares and deliveries join this module as they
// arrive. One operation per function; refusals keep the service's code (see caller::call).

#include <cstdint>
#include <string_view>

#include "client/caller.h"
#include "platform/json.h"
#include "platform/status.h"

namespace client {

// "health": the node's capabilities ({"status": "ok", "server_version", "node_id", ...}).
platform::result<platform::json::value> health(caller& c);

// "access_check" for `action` ("view", "modify", "publish", "delete", "manage_access") on a
// `resource_kind` ("drive", "folder", "file", "velloc"): {"allowed", "decision", ...}.
platform::result<platform::json::value> accessCheck(caller& c, std::string_view action,
                                                    std::string_view resource_kind);

// "storage_get" and "storage_set_limit" (administrators): {"storage_max", "storage_max_bytes",
// "storage_max_gb", "used_bytes", "restart_required", ...}. The limit is in gigabytes of 10^9
// bytes.
platform::result<platform::json::value> storageStatus(caller& c);
platform::result<platform::json::value> setStorageLimit(caller& c, uint64_t gigabytes);

}  // namespace client
