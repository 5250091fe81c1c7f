#pragma once

// Fixed domain labels mixed into signed texts and key derivations. Devices use the same bytes;
// changing one breaks every device.

#include <string_view>

namespace protocol {

// Put in front of the request body before signing: 20 ASCII characters and a line feed.
inline constexpr std::string_view kRequestDomainLabel = "marrowick-request-v1\n";
static_assert(kRequestDomainLabel.size() == 21);

// The HKDF info prefix of the sealed transport: 23 ASCII characters ending in ":".
inline constexpr std::string_view kTransportDomainLabel = "marrowick-transport-v1:";
static_assert(kTransportDomainLabel.size() == 23);

// The first line of the pairing text a browser signs with its new key, so that the signature
// cannot be taken for any other signed text: 25 ASCII characters.
inline constexpr std::string_view kBrowserPairingDomainLabel = "marrowick-browser-pair-v1";
static_assert(kBrowserPairingDomainLabel.size() == 25);

// Request headers carrying the device key and the signature (unpadded Base64url).
inline constexpr std::string_view kKeyHeader = "X-Marrowick-Key";
inline constexpr std::string_view kSignatureHeader = "X-Marrowick-Signature";

}  // namespace protocol
