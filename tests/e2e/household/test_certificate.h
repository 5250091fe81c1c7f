#pragma once

// The household's TLS certificate for end-to-end tests, made in process so that no openssl
// command is needed on any system.

#include <string>

#include "platform/status.h"

namespace household::testing {

// Writes a self-signed P-256 certificate for "localhost" and 127.0.0.1, valid for two days, and its
// private key as PEM files.
platform::status writeTestCertificate(const std::string& cert_path, const std::string& key_path);

}  // namespace household::testing
