/*
 * Exercises the login-token path on real files in a temporary directory. The fixture creates a
 * node key and a user key, then makes the user's certificate from the user key. token() signs with
 * both the node key file and that certificate, and the tests pass the result to verifyLoginToken
 * with the node's public key. The steps depend on that order, since a certificate needs its key
 * file and a token needs its certificate.
 */
#include "devnode/tpki.h"

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace devnode {
namespace {

class TpkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = loadOrCreateNodeKey(dir_.file("node.key"));
    ASSERT_TRUE(node) << node.error().text();
    // The value returned for the fresh file is the public key that verification takes; a later
    // call on the same file has to return the same text.
    node_public_ = *node;
    ASSERT_TRUE(tpkiGenerateKey(dir_.file("user.key")));
    ASSERT_TRUE(tpkiMakeCertificate(dir_.file("user.key"), {{"name", "marrowick-user"}},
                                    dir_.file("user.ca")));
  }
  // Removes the clock set by the expiry check, so that later tests in the process run on real
  // time.
  void TearDown() override { platform::setNowForTest(std::nullopt); }

  std::string token() {
    EXPECT_TRUE(tpkiSignToken(dir_.file("node.key"), dir_.file("user.ca"), "1",
                              {{"CertFor", "Self"}}, dir_.file("login.ppt")));
    auto text = platform::readFile(dir_.file("login.ppt"));
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }

  platform::tempDir dir_;
  std::string node_public_;
};

TEST_F(TpkiTest, TheSameKeyGivesTheSameUser) {
  auto first = verifyLoginToken(token(), node_public_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 26u);
  // A new certificate of the same key is the same user; the node key is kept.
  ASSERT_TRUE(tpkiMakeCertificate(dir_.file("user.key"), {}, dir_.file("user.ca")));
  EXPECT_EQ(*verifyLoginToken(token() + "\n", node_public_), *first);
  EXPECT_EQ(*loadOrCreateNodeKey(dir_.file("node.key")), node_public_);
}

TEST_F(TpkiTest, RefusesTokensThatDoNotHold) {
  std::string good = token();
  std::string tampered = good;
  // Picks a letter that differs from the one already there; a fixed replacement could equal it and
  // leave the token valid.
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  auto other_node = loadOrCreateNodeKey(dir_.file("other.key"));
  ASSERT_TRUE(other_node);
  struct {
    std::string token;
    std::string key;
    std::string error;
  } cases[] = {
      {"", node_public_, "invalid login token: malformed"},
      {"no-dot", node_public_, "invalid login token: malformed"},
      {tampered, node_public_, "invalid login token: not signed by this node"},
      {good, *other_node, "invalid login token: not signed by this node"},
  };
  for (const auto& c : cases) {
    auto got = verifyLoginToken(c.token, c.key);
    ASSERT_FALSE(got) << c.token;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Moves the clock one second past the lifetime. It comes last because the shifted time stays in
  // force until TearDown.
  platform::setNowForTest(platform::now() + kLoginTokenSeconds + 1);
  EXPECT_EQ(verifyLoginToken(good, node_public_).error().text(), "invalid login token: expired");
}

TEST_F(TpkiTest, SigningNeedsAValidCertificate) {
  // The file exists and is well-formed JSON, so the refusal concerns its contents and not a
  // missing file.
  ASSERT_TRUE(platform::atomicBytes(dir_.file("bad.ca"), R"({"payload":"e30","signature":"AA"})"));
  EXPECT_FALSE(
      tpkiSignToken(dir_.file("node.key"), dir_.file("bad.ca"), "1", {}, dir_.file("x.ppt")));
  EXPECT_FALSE(tpkiMakeCertificate(dir_.file("absent.key"), {}, dir_.file("x.ca")));
}

}  // namespace
}  // namespace devnode
