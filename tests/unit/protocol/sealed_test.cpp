/*
 * Plays the device's part against the service: it seals a signed request with the client code,
 * passes the envelope to sealedEnvelope in process, and opens the answer with the response key
 * kept from that same sealing. Requests that open are answered with status 200 and a sealed reply,
 * even when the operation inside is refused. Envelopes that cannot be opened or parsed get status
 * 400 and an empty body. A last test checks the size bound of transportResponse without any
 * service.
 */
#include "protocol/sealed.h"

#include <gtest/gtest.h>

#include "client/sealed_envelope.h"
#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

// What a device does to seal one signed request and open the reply, with the device client's
// sealing code.
struct sealer {
  std::string node_id = "node-1";
  // Must be the service's transport key, which device() copies in, or the service cannot derive
  // the same keys.
  std::string server_public;
  // The response key of the envelope sealed last.
  mutable std::string response_key;

  std::string seal(const signedRequest& in) const {
    client::sealedRequest sealed =
        *client::sealRequest({in.body, in.key, in.signature}, server_public, node_id);
    // Each seal overwrites the key, so a reply has to be opened before the same sealer seals
    // again. It is mutable because seal is const.
    response_key = sealed.response_key;
    return sealed.envelope;
  }

  // The inner reply of a sealed answer to the envelope sealed last.
  json::value open(const std::string& answer) const {
    json::value outer = *json::parse(answer);
    return *json::parse(*client::openSealedReply(*outer.find("data"), response_key, node_id));
  }
};

class SealedTest : public serviceFixture {
 protected:
  platform::http::recordedResponse post(const std::string& envelope) {
    platform::http::recordedResponse w;
    sealedEnvelope(*svc_, envelope, nullptr, w);
    return w;
  }
  sealer device() {
    sealer s;
    s.server_public = svc_->transport_public_key;
    return s;
  }
  // An envelope that opens to exactly `plaintext`.
  std::string sealPlaintext(const std::string& plaintext) {
    // Builds the envelope by hand because the client code seals only well-formed requests. This
    // reaches the checks that come after decryption.
    std::string client_private = *platform::crypto::x25519GeneratePrivate();
    std::string client_public = *platform::crypto::x25519PublicKey(client_private);
    std::string shared =
        *platform::crypto::x25519SharedSecret(client_private, svc_->transport_public_key);
    std::string key =
        tunnelKey(shared, client_public, svc_->transport_public_key, "node-1", "request");
    // A fresh key pair on each call gives a fresh AES key, so the constant 12-byte nonce does not
    // repeat under one key.
    std::string nonce(12, 'n');
    json::value envelope;
    envelope["key"] = platform::base64UrlEncode(client_public);
    envelope["nonce"] = platform::base64UrlEncode(nonce);
    envelope["data"] =
        platform::base64UrlEncode(*platform::crypto::aesGcmSeal(key, nonce, plaintext, "node-1"));
    return json::encodeCompact(envelope);
  }
};

TEST_F(SealedTest, RoundTripAndReplay) {
  testDevice phone;
  auto [id, secret] = setupInvitation();
  sealer tunnel = device();
  std::string envelope = tunnel.seal(phone.sign("setup.claim", {{"request_id", id},
                                                                {"secret", secret},
                                                                {"label", "p"},
                                                                {"platform", "ios"},
                                                                {"display_name", "Ann"}}));
  auto w = post(envelope);
  ASSERT_EQ(w.statusCode(), 200);
  json::value inner = tunnel.open(w.body());
  EXPECT_EQ(inner.find("success")->asBool(), true);
  EXPECT_EQ(inner.find("data")->find("display_name")->asString(), "Ann");

  // The envelope is unchanged, so the response key from the first sealing also opens the refusal.
  auto replay = post(envelope);
  ASSERT_EQ(replay.statusCode(), 200);
  EXPECT_EQ(tunnel.open(replay.body()).find("error")->find("code")->asString(),
            "request already used");
}

TEST_F(SealedTest, InnerFailuresStaySealed) {
  testDevice phone;
  sealer tunnel = device();
  signedRequest bad = phone.sign("profile_get", {});
  // Dropping two characters spoils the signature while the envelope around it still opens.
  bad.signature = bad.signature.substr(2);
  auto w = post(tunnel.seal(bad));
  ASSERT_EQ(w.statusCode(), 200);
  EXPECT_EQ(w.body().find("invalid device proof"), std::string::npos);
  EXPECT_EQ(tunnel.open(w.body()).find("error")->find("code")->asString(), "invalid device proof");
}

TEST_F(SealedTest, EnvelopesThatDoNotOpenGetABare400) {
  testDevice phone;
  sealer tunnel = device();
  std::string good = tunnel.seal(phone.sign("profile_get", {}));
  json::value doc = *json::parse(good);

  sealer foreign = device();
  foreign.node_id = "node-2";
  json::value flipped = doc;
  std::string data = *platform::base64UrlDecode(doc.find("data")->asString());
  // One changed bit is enough for AES-GCM authentication to fail.
  data[0] ^= 1;
  flipped["data"] = platform::base64UrlEncode(data);
  json::value long_nonce = doc;
  long_nonce["nonce"] = platform::base64UrlEncode(std::string(16, 'n'));
  json::value short_key = doc;
  short_key["key"] = platform::base64UrlEncode(std::string(31, 'k'));

  // The first six do not get through opening; the three from sealPlaintext decrypt correctly but
  // hold an array, a numeric body or a device key that is a list.
  for (const std::string& envelope :
       {foreign.seal(phone.sign("profile_get", {})), json::encodeCompact(flipped),
        json::encodeCompact(long_nonce), json::encodeCompact(short_key), std::string("{}"),
        std::string("not json"), sealPlaintext("[]"),
        sealPlaintext(R"({"body":7,"device_key":"k","signature":"s"})"),
        sealPlaintext(R"({"body":"{}","device_key":["k"],"signature":"s"})")}) {
    auto w = post(envelope);
    EXPECT_EQ(w.statusCode(), 400) << envelope;
    EXPECT_EQ(w.body(), "") << envelope;
  }
}

TEST(TransportResponseTest, BoundsTheReply) {
  transportResponse w;
  ASSERT_TRUE(w.write(std::string(kMaxSealedReplyBytes - 1, 'a')));
  // One byte of room is left and two are offered. The write is refused whole, not cut to fit, so a
  // later single byte still fills the reply to its limit.
  auto over = w.write("bc");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "household response too large");
  EXPECT_EQ(w.body().size(), kMaxSealedReplyBytes - 1);
  EXPECT_TRUE(w.write("b"));
}

}  // namespace
}  // namespace protocol::testing
