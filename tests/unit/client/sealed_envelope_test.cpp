/*
 * Checks the sealing of signed requests and the opening of sealed replies against fixed vectors.
 * sealRequestWith takes the ephemeral private key and the nonce as arguments, so its result can be
 * compared byte for byte; sealRequest takes neither, so its results are compared with each other.
 * Sealing yields the envelope and a response key, and openSealedReply needs that key and the node
 * id to read the reply.
 */
#include "client/sealed_envelope.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "vectors.h"

namespace client {
namespace {

namespace json = platform::json;

// The decode result is dereferenced unchecked, so the argument must be well-formed hex.
std::string bytes(std::string_view hex) {
  return *platform::hexDecode(hex);
}

signedRequest fixedRequest() {
  return {std::string(vectors::kBody), std::string(vectors::kDeviceKeyText),
          std::string(vectors::kSignature)};
}

TEST(SealedEnvelopeTest, FixedVector) {
  auto sealed =
      sealRequestWith(fixedRequest(), bytes(vectors::kTransportPublicHex), vectors::kNodeId,
                      bytes(vectors::kEphemeralPrivateHex), bytes(vectors::kEnvelopeNonceHex));
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->envelope, vectors::kEnvelope);
  EXPECT_EQ(platform::hexEncode(sealed->response_key), vectors::kResponseKeyHex);
}

TEST(SealedEnvelopeTest, FixedReplyOpens) {
  json::value data = *json::parse(vectors::kSealedReply);
  auto opened = openSealedReply(data, bytes(vectors::kResponseKeyHex), vectors::kNodeId);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, vectors::kReplyPlaintext);
}

TEST(SealedEnvelopeTest, RepliesThatDoNotOpen) {
  json::value good = *json::parse(vectors::kSealedReply);
  std::string key = bytes(vectors::kResponseKeyHex);
  json::value flipped = good;
  std::string sealed = *platform::base64UrlDecode(good.find("data")->asString());
  // The bit is flipped in the decoded bytes and the result encoded again, so the text stays valid
  // Base64url and the refusal has to come from opening it.
  sealed[3] ^= 1;
  flipped["data"] = platform::base64UrlEncode(sealed);
  json::value long_nonce = good;
  long_nonce["nonce"] = platform::base64UrlEncode(std::string(16, 'n'));
  json::value padded = good;
  padded["nonce"] = good.find("nonce")->asString() + "=";
  // This nonce is the one in kSealedReply, so the absent data member is the only thing wrong here.
  json::value no_data = *json::parse(R"({"nonce":"DA0ODxAREhMUFRYX"})");
  struct {
    const char* name;
    json::value data;
    std::string node_id;
  } cases[] = {
      {"other node", good, "node-2"},          {"flipped bit", flipped, "node-1"},
      {"16-byte nonce", long_nonce, "node-1"}, {"padded nonce", padded, "node-1"},
      {"no data", no_data, "node-1"},          {"not an object", json::value("x"), "node-1"},
  };
  for (const auto& tc : cases) {
    EXPECT_FALSE(openSealedReply(tc.data, key, tc.node_id)) << tc.name;
  }
}

TEST(SealedEnvelopeTest, EveryEnvelopeHasItsOwnKeyAndNonce) {
  std::string transport = bytes(vectors::kTransportPublicHex);
  auto a = sealRequest(fixedRequest(), transport, vectors::kNodeId);
  auto b = sealRequest(fixedRequest(), transport, vectors::kNodeId);
  ASSERT_TRUE(a && b);
  json::value ea = *json::parse(a->envelope);
  json::value eb = *json::parse(b->envelope);
  EXPECT_NE(ea.find("key")->asString(), eb.find("key")->asString());
  EXPECT_NE(ea.find("nonce")->asString(), eb.find("nonce")->asString());
  // Each response key belongs to one envelope: a reply to the first request cannot be read with
  // the key of the second.
  EXPECT_NE(a->response_key, b->response_key);
  EXPECT_EQ(platform::base64UrlDecode(ea.find("nonce")->asString())->size(), 12u);
}

TEST(SealedEnvelopeTest, WrongSizesAreRefused) {
  std::string transport = bytes(vectors::kTransportPublicHex);
  std::string ephemeral = bytes(vectors::kEphemeralPrivateHex);
  // Dropping the first byte leaves 31 of the 32 bytes an X25519 public key has.
  EXPECT_FALSE(sealRequest(fixedRequest(), transport.substr(1), "node-1"));
  EXPECT_FALSE(sealRequestWith(fixedRequest(), transport, "node-1", ephemeral, "short"));
  // A low-order peer key gives an all-zero shared secret, which is refused.
  EXPECT_FALSE(sealRequest(fixedRequest(), std::string(32, '\0'), "node-1"));
}

}  // namespace
}  // namespace client
