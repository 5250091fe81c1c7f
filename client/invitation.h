#pragma once

// The objects the service hands to devices: the invitation (setup, member or device), which a
// device uses once to enroll, and the binding, which an enrolled device keeps. Both carry how to
// reach and trust the service.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/status.h"

namespace client {

inline constexpr std::string_view kNodeTransport = "tarnvel";

// How to reach and trust one service. A plain value: thread-compatible.
struct serviceInfo {
  std::string node_id;
  std::string app_id;
  std::string endpoint;            // the service's public URL
  std::string certificate_sha256;  // lower-case hex SHA-256 of its certificate; "" in node mode
  std::string transport;           // "" household mode, "tarnvel" node transport mode
  std::string transport_key;       // the service's X25519 public key, 32 raw bytes
  std::string browser_url;

  bool isNodeTransport() const { return transport == kNodeTransport; }
};

enum class invitationKind { kSetup, kMember, kDevice };

// The `type` text of each kind: "marrowick-node-setup", "marrowick-household-invite",
// "marrowick-user-identity".
std::string_view invitationType(invitationKind kind);

// An invitation object. `secret` is a secret: never logged.
struct invitation {
  invitationKind kind = invitationKind::kDevice;
  serviceInfo service;
  std::string request_id;
  std::string secret;
  int64_t expires = 0;
  std::string user_id;       // the issuing member ("" for setup)
  std::string identity_mid;  // device invitations: the member's identity container
};

// Reads and checks an invitation document: a known type, version 1, a node id, an http or https
// endpoint, a 64-digit fingerprint or none, a known transport, a 32-byte transport key, a request
// id and a secret. The error says what is wrong with the document.
platform::result<invitation> parseInvitation(std::string_view text);
platform::result<invitation> invitationFromJson(const platform::json::value& doc);

// Writes `inv` with the keys the service gives it.
void writeInvitation(platform::json::writer& w, const invitation& inv);

// What an enrolled device knows about itself and its member.
struct binding {
  std::string user_id;
  std::string device_id;
  std::string display_name;  // the member's
  std::string label;         // the device's
  std::string drive_mid;
  std::string backup_mid;
  std::string identity_mid;
  bool administrator = false;
  bool manage_devices = false;
  serviceInfo service;
};

// Reads a binding object (as "identity.get" and the enrollment operations answer it).
platform::result<binding> bindingFromJson(const platform::json::value& doc);

// Writes `b` with the keys the service gives it.
void writeBinding(platform::json::writer& w, const binding& b);
platform::json::value bindingJson(const binding& b);

}  // namespace client
