// The fixed vectors the device client is tested with must be accepted by the service: a request
// signed with a fixed key passes the envelope checks, and the same request sealed with fixed keys
// opens and is answered under the fixed response key.

#include <gtest/gtest.h>

#include "../client/vectors.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "protocol/sealed.h"
#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

namespace crypto = platform::crypto;

std::string bytes(std::string_view hex) {
  return *platform::hexDecode(hex);
}

signedRequest fixedRequest() {
  signedRequest in;
  in.body = std::string(vectors::kBody);
  in.key = std::string(vectors::kDeviceKeyText);
  in.signature = std::string(vectors::kSignature);
  return in;
}

class VectorsTest : public serviceFixture {
 protected:
  void SetUp() override {
    serviceFixture::SetUp();
    ASSERT_EQ(kStart, vectors::kTime);
    svc_->transport_key = bytes(vectors::kTransportPrivateHex);
    svc_->transport_public_key = bytes(vectors::kTransportPublicHex);
  }

  // (status, error code) of a signed request run in process.
  std::pair<int, std::string> run(const signedRequest& in) {
    platform::http::recordedResponse w;
    handleSigned(*svc_, in, w);
    auto doc = json::parse(w.body());
    EXPECT_TRUE(doc) << w.body();
    const json::value* error = doc ? doc->find("error") : nullptr;
    return {w.statusCode(), error ? error->find("code")->asString() : ""};
  }
};

TEST_F(VectorsTest, FixedSignatureVerifies) {
  EXPECT_EQ(platform::base64UrlEncode(*crypto::ed25519PublicKey(bytes(vectors::kDeviceSeedHex))),
            vectors::kDeviceKeyText);
  // The request reached the operation: the envelope accepted node, nonce, time and proof.
  EXPECT_EQ(run(fixedRequest()), std::make_pair(400, std::string("binding not found")));

  signedRequest altered = fixedRequest();
  altered.body.replace(altered.body.find("example-request"), 7, "another");
  EXPECT_EQ(run(altered).second, "invalid device proof");
}

TEST_F(VectorsTest, FixedTunnelKeys) {
  std::string shared =
      *crypto::x25519SharedSecret(bytes(vectors::kTransportPrivateHex),
                                  *crypto::x25519PublicKey(bytes(vectors::kEphemeralPrivateHex)));
  EXPECT_EQ(platform::hexEncode(shared), vectors::kSharedSecretHex);
  std::string client_public = *crypto::x25519PublicKey(bytes(vectors::kEphemeralPrivateHex));
  std::string server_public = bytes(vectors::kTransportPublicHex);
  EXPECT_EQ(platform::hexEncode(
                tunnelKey(shared, client_public, server_public, vectors::kNodeId, "request")),
            vectors::kRequestKeyHex);
  EXPECT_EQ(platform::hexEncode(
                tunnelKey(shared, client_public, server_public, vectors::kNodeId, "response")),
            vectors::kResponseKeyHex);
}

TEST_F(VectorsTest, FixedEnvelopeOpensAndIsAnswered) {
  platform::http::recordedResponse w;
  sealedEnvelope(*svc_, vectors::kEnvelope, nullptr, w);
  ASSERT_EQ(w.statusCode(), 200) << w.body();
  json::value outer = *json::parse(w.body());
  const json::value& data = *outer.find("data");
  std::string nonce = *platform::base64UrlDecode(data.find("nonce")->asString());
  std::string sealed = *platform::base64UrlDecode(data.find("data")->asString());
  auto inner = crypto::aesGcmOpen(bytes(vectors::kResponseKeyHex), nonce, sealed, vectors::kNodeId);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, vectors::kReplyPlaintext);

  // The fixed sealed reply of the vectors is what the service's reply looks like under the fixed
  // reply nonce.
  EXPECT_EQ(platform::base64UrlEncode(*crypto::aesGcmSeal(bytes(vectors::kResponseKeyHex),
                                                          bytes(vectors::kReplyNonceHex), *inner,
                                                          vectors::kNodeId)),
            json::parse(vectors::kSealedReply)->find("data")->asString());
}

}  // namespace
}  // namespace protocol::testing
