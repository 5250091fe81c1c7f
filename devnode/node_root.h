#pragma once

// The files of a node root folder, shared by the daemon and the command line:
//
//   SystemVars.json               {"ServicePort": N}: the port the daemon listens on (4800 when
//                                 absent; "systemvars.json" is read when that name is absent)
//   ds/config                     datastore configuration; Datastore.StorageMax ("500GB")
//   marrowick/marrowick-release.json   {"version": …} of the installed household application
//   marrowick.households.json     household routes, written by the identity service
//   devnode/                      the stand-in's own data: lock, hostid, node.key,
//                                 admin.token, store/
//
// Functions are thread-safe (they only touch files).

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace devnode {

inline constexpr int kDefaultServicePort = 4800;
inline constexpr char kDefaultStorageMax[] = "500GB";

struct nodePaths {
  explicit nodePaths(std::string root_dir) : root(std::move(root_dir)) {}

  std::string systemVars() const { return root + "/SystemVars.json"; }
  std::string datastoreConfig() const { return root + "/ds/config"; }
  std::string releaseManifest() const { return root + "/marrowick/marrowick-release.json"; }
  std::string routes() const { return root + "/marrowick.households.json"; }
  std::string own() const { return root + "/devnode"; }
  std::string lock() const { return own() + "/lock"; }
  std::string hostId() const { return own() + "/hostid"; }
  std::string nodeKey() const { return own() + "/node.key"; }
  std::string adminToken() const { return own() + "/admin.token"; }
  std::string store() const { return own() + "/store"; }

  std::string root;
};

// The "ServicePort" of the system variables file when it lies in 1..65535, else 4800; a file
// that is not a JSON object is an error.
platform::result<int> readServicePort(const nodePaths& paths);
// Sets "ServicePort" in SystemVars.json, keeping its other members.
platform::status writeServicePort(const nodePaths& paths, int port);

// The node's 27-character host id (A–Z, a–z, 0–9, "-", "_"), created once.
platform::result<std::string> loadOrCreateHostId(const nodePaths& paths);
// A random secret that the node's own command line presents to the daemon, created once.
platform::result<std::string> loadOrCreateAdminToken(const nodePaths& paths);
platform::result<std::string> readAdminToken(const nodePaths& paths);

// The datastore's StorageMax in bytes; the file is created with "500GB" when absent.
platform::result<uint64_t> loadStorageMax(const nodePaths& paths);
// "500GB", "1TiB", "1024B" … (units TiB GiB MiB KiB TB GB MB KB B, any case) to bytes.
platform::result<uint64_t> parseStorageSize(std::string text);

// Writes the release manifest {"version": version}.
platform::status writeReleaseManifest(const nodePaths& paths, const std::string& version);

}  // namespace devnode
