#pragma once

// The service's private configuration file: one JSON object, read once at start and by the
// maintenance commands. Unknown keys are ignored and absent keys keep their zero value.

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace platform::json {
class writer;
}

namespace core {

inline constexpr std::string_view kNodeTransport = "tarnvel";

struct config {
  bool review_enrollment = false;
  std::string app_version;  // household application version for the health probe; "" = "last"
  std::string transport;    // "" household mode, "tarnvel" node transport mode
  std::string listen;
  std::string public_url;
  std::string tls_cert;
  std::string tls_key;
  std::string state_dir;
  std::string tarnvel_root;
  std::string tarnvel_binary;
  std::string upstream;
  std::string node_id;
  std::string app_id;
  uint64_t private_right = 0;
  std::string web_root;  // accepted and kept; nothing depends on it
  std::string photo_upload_url;
  std::string photo_upload_listen;
  std::string photo_upload_tls_mode;
  bool photo_upload_acme_terms_accepted = false;
  std::string photo_upload_tls_cert;
  std::string photo_upload_tls_key;
  bool isolated_upstream = false;
  // Free bytes the state volume keeps: an upload that would leave less is refused. 0: 1 GiB.
  uint64_t upload_reserve_bytes = 0;

  bool isNodeTransport() const { return transport == kNodeTransport; }
  // public_url without trailing "/" characters: the one browser origin allowed.
  std::string origin() const;
};

// Reads and decodes the configuration file; read and decode errors are returned as they are.
platform::result<config> readConfig(const std::string& path);

// Decodes a configuration document.
platform::result<config> decodeConfig(std::string_view text);

// Checks the rules every start applies before touching anything, returning the first failure.
platform::status validateConfig(const config& cfg);

// Writes the record in its file form (keys in declaration order, omitted fields left out).
void writeConfig(platform::json::writer& w, const config& cfg);

}  // namespace core
