/*
 * Checks how a request document becomes the JSON body that is signed, and how device keys and
 * nonces are made. encodeRequest fixes the bytes of the body, signedMessage puts the domain label
 * in front of them, and signRequest returns body, key text and signature together. The fixed seed
 * and document must reproduce the shared vectors exactly, while generated keys and nonces are
 * checked only for size and for differing.
 */
#include <gtest/gtest.h>

#include "client/signed_request.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "vectors.h"

namespace client {
namespace {

std::string bytes(std::string_view hex) {
  return *platform::hexDecode(hex);
}

// Its encoding must equal kBody byte for byte, so a change to one of these values also needs a new
// kBody and kSignature.
requestDocument fixedDocument() {
  requestDocument doc;
  doc.op = std::string(vectors::kOp);
  doc.node_id = std::string(vectors::kNodeId);
  doc.nonce = std::string(vectors::kNonce);
  doc.time = vectors::kTime;
  doc.values = {{"request_id", std::string(vectors::kRequestIdValue)}};
  return doc;
}

TEST(SigningTest, FixedVector) {
  auto key = deviceKey::fromSeed(bytes(vectors::kDeviceSeedHex));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keyText(), vectors::kDeviceKeyText);
  EXPECT_EQ(encodeRequest(fixedDocument()), vectors::kBody);

  auto in = signRequest(*key, fixedDocument());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->body, vectors::kBody);
  EXPECT_EQ(in->key, vectors::kDeviceKeyText);
  // Ed25519 signatures are deterministic, so one seed and one message give one signature that can
  // be compared as text.
  EXPECT_EQ(in->signature, vectors::kSignature);
}

TEST(SigningTest, TheSignedMessageIsTheLabelThenTheBody) {
  // "marrowick-request-v1" and a line feed: 21 bytes.
  EXPECT_EQ(platform::hexEncode(signedMessage("")), "6d6172726f7769636b2d726571756573742d76310a");
  auto key = *deviceKey::fromSeed(bytes(vectors::kDeviceSeedHex));
  auto in = *signRequest(key, fixedDocument());
  std::string signature = *platform::base64UrlDecode(in.signature);
  EXPECT_TRUE(platform::crypto::ed25519Verify(key.public_key, signedMessage(in.body), signature));
  // The body without its label must not verify, which shows that the label is part of what was
  // signed.
  EXPECT_FALSE(platform::crypto::ed25519Verify(key.public_key, in.body, signature));
}

TEST(SigningTest, DocumentShapes) {
  struct {
    const char* name;
    requestDocument doc;
    std::string want;
  } cases[] = {
      {"no values",
       {"health", "n", "x", 5, 0, {}, "", ""},
       R"({"op":"health","node_id":"n","nonce":"x","time":5,"values":{}})"},
      {"values sorted and escaped",
       {"raw", "n", "x", 5, 0, {{"b", "<&>"}, {"a", "é"}}, "", ""},
       R"({"op":"raw","node_id":"n","nonce":"x","time":5,"values":{"a":"é","b":"\u003c\u0026\u003e"}})"},
      {"chunk in standard Base64 and an expiry",
       {"upload_write", "n", "x", 5, 905, {{"storage_area", "backups"}}, "\xff\xfe?", ""},
       R"({"op":"upload_write","node_id":"n","nonce":"x","time":5,"expires_at":905,"values":{"storage_area":"backups"},"chunk":"//4/"})"},
      {"relayed chunk digest",
       {"upload_write", "n", "x", -1, 0, {}, "", "abc"},
       R"({"op":"upload_write","node_id":"n","nonce":"x","time":-1,"values":{},"chunk_sha256":"abc"})"},
  };
  // Zero expires_at and empty chunk fields are left out, whereas a time of -1 is written. The
  // chunk bytes ff fe 3f split into the six-bit groups 63, 63, 56, 63, which standard Base64
  // writes as "//4/".
  for (const auto& tc : cases) EXPECT_EQ(encodeRequest(tc.doc), tc.want) << tc.name;
}

TEST(SigningTest, NoncesAreFreshAndInRange) {
  auto a = newNonce();
  auto b = newNonce();
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(platform::base64UrlDecode(*a)->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(SigningTest, KeysAreGeneratedAndCheckedForSize) {
  auto a = deviceKey::generate();
  auto b = deviceKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->seed, b->seed);
  EXPECT_EQ(deviceKey::fromSeed(a->seed)->public_key, a->public_key);
  EXPECT_FALSE(deviceKey::fromSeed(std::string(31, 'k')));
  EXPECT_FALSE(deviceKey::fromSeed(std::string(33, 'k')));
}

}  // namespace
}  // namespace client
