#pragma once

// The service's long-lived X25519 transport key, kept in the state directory.

#include "core/service.h"
#include "platform/status.h"

namespace protocol {

inline constexpr std::string_view kTransportKeyFile = "transport.key";

// Loads the transport key from the state directory, or creates it on the first start, and keeps
// it (and its public half) in the service. A node-transport household that has members refuses
// to make a new key: its devices know only the old one.
// REQUIRES: called during start, before the listener runs.
platform::status loadTransportKey(core::service& s);

}  // namespace protocol
