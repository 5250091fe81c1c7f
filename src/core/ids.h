#pragma once

// Identifiers and digests shared by every layer.

#include <string>
#include <string_view>

namespace core {

// 32 random bytes as unpadded Base64url (43 characters). Stops the process with "system entropy
// unavailable" when the random source fails: nothing safe can be issued without it.
std::string randomID();

// Lower-case hexadecimal SHA-256 of `text` (64 characters). Secrets that must be recognised
// again are kept only in this form.
std::string digest(std::string_view text);

}  // namespace core
