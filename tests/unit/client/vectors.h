#pragma once

// Fixed protocol vectors shared by the client's tests and the service's tests, so that both sides
// check the same bytes: a request signed with a fixed Ed25519 key, and that request sealed with
// fixed X25519 keys and nonces. The keys are the published RFC 8032 (test 1) and RFC 7748
// (section 6.1) test keys. docs/protocol.md shows the same values.

#include <cstdint>
#include <string_view>

namespace vectors {

// ----- signing ---------------------------------------------------------------------------------

// The device's Ed25519 seed and public key (RFC 8032, test 1).
inline constexpr std::string_view kDeviceSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kDeviceKeyText = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

inline constexpr std::string_view kNodeId = "node-1";
inline constexpr int64_t kTime = 1800000000;
// The bytes 0x00..0x1f as unpadded Base64url.
inline constexpr std::string_view kNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr std::string_view kOp = "devices.binding_status";
inline constexpr std::string_view kRequestIdValue = "example-request";

// The request body and its signature over the request domain label and the body.
inline constexpr std::string_view kBody =
    R"({"op":"devices.binding_status","node_id":"node-1","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","time":1800000000,"values":{"request_id":"example-request"}})";
inline constexpr std::string_view kSignature =
    "emgPTUulF1ikhKWPuTwsblxror6BckYdGVCyItzKN8y3d8Zj6B2__TtXnkv-RShui8ZcgJTBLUrwqFKVxl6nCg";

// ----- sealing ---------------------------------------------------------------------------------

// The device's ephemeral X25519 key (RFC 7748, Alice) and the service's transport key (Bob).
inline constexpr std::string_view kEphemeralPrivateHex =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline constexpr std::string_view kTransportPrivateHex =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
inline constexpr std::string_view kTransportPublicHex =
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
inline constexpr std::string_view kSharedSecretHex =
    "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
// The bytes 0x00..0x0b.
inline constexpr std::string_view kEnvelopeNonceHex = "000102030405060708090a0b";

inline constexpr std::string_view kRequestKeyHex =
    "6c70e55afe57c3ca4f8b3b5278a17c53e71ac681f10e0529030014f9ae138475";
inline constexpr std::string_view kResponseKeyHex =
    "e9cf9837118a3b2ba136a3a8fe84966c352ff083b78c84be9a7ae8e7d469660a";
// The envelope posted to "/v1/sealed" carrying kBody, kDeviceKeyText and kSignature. The inner
// document is {"body":kBody,"device_key":kDeviceKeyText,"signature":kSignature}, compact.
inline constexpr std::string_view kEnvelope =
    R"({"data":"fomvub_LgwY_1onm4uRNjBUUp0ybOhp4T_j0PEbbWRZ3LYWJWJdyBBeFNggg1q_8Z_lMDkJFp_z1jgX_ibuUHE9jkcNEA1u9myHaRzLIn_DtjxrkvHl4fX3qN5vtlb09aNwVoPW6PsjGcjYsJP7BObAor5aW8V3fhtjz7B_JezD3UIyN1DAK8wQCFy2UhFGCpz1aBULgh0H8viCq2eX1tQYxoSBr3MAMWPZdOrCkHcKP57BFjpqVwGQJnlQdOzdT2M2rHy2dNufLRvYXAS7RL9oHWge8VzOiELL0I1xdVuprL0F7VaG5op6yCFgcOlWDNjvmHm8i1AMh1cTwmXPN4Q0xLH68S4gm8QfCFWysk0bnUnDouYdsE4q-HdCq8voXB--xZmnBT6DBAHJTw5FwM4dqFa-8YsskSlqo538U_muHfVxhBMMvRqiGjb_-I9AuvbNdU9-0Sn-xWwVjxrG0qlGfRLvy6NtrlLBvtZq3n9a9BWY","key":"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo","nonce":"AAECAwQFBgcICQoL"})";

// The service's reply to that request, sealed with the response key and the reply nonce
// 0x0c..0x17.
inline constexpr std::string_view kReplyPlaintext =
    "{\"error\":{\"code\":\"binding not found\"},\"success\":false}\n";
inline constexpr std::string_view kReplyNonceHex = "0c0d0e0f1011121314151617";
// The `data` member of the sealed reply.
inline constexpr std::string_view kSealedReply =
    R"({"data":"fgBlTl3zdOUdul2lN_NUCij2O_YG3JZyySLfNAxB1CHD4yNHkOZH785tnzc38x5zkOtLn2KyGo0pdhMh16P8RS5d6KwZGEg","nonce":"DA0ODxAREhMUFRYX"})";

}  // namespace vectors
