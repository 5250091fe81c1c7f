/*
 * Checks hashing, key derivation, authenticated encryption, key agreement, signatures and
 * certificate fingerprints against fixed vectors, against each other and against input that must
 * be refused. The fixed vectors pin exact bytes, which a round trip cannot do: a seal and an open
 * that shared one mistake would still agree. Raw bytes travel in std::string, and hex appears only
 * at the edges, through unhex and hexEncode. Many refusals are compared by their full error text,
 * so rewording a message breaks these tests. The certificate test takes its expected value from
 * files that the openssl command writes into a temporary folder.
 */
#include "platform/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace platform::crypto {
namespace {

// Bad hex is recorded as a failure but does not stop the test, which goes on with an empty string.
// ASSERT_TRUE would not compile here, because it returns without a value and this function returns
// a string. Empty hex must decode successfully, since one Ed25519 vector has an empty message.
std::string unhex(std::string_view hex) {
  auto bytes = hexDecode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? *bytes : std::string();
}

TEST(CryptoTest, Sha256) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncode(sha256("abc")), sha256Hex("abc"));
  // The digest is 32 raw bytes, the same length as a key, while sha256Hex gives 64 hex digits.
  EXPECT_EQ(sha256("abc").size(), kKeyBytes);
}

TEST(CryptoTest, HmacSha256) {
  struct testCase {
    std::string key;
    std::string data;
    const char* want;
  };
  // The keys are all shorter than SHA-256's 64-byte block, so HMAC pads them with zeros instead of
  // hashing them first.
  const testCase cases[] = {
      // RFC 4231 test cases 1 and 2.
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Empty key and message.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.want) << c.data;
  }
}

TEST(CryptoTest, HkdfSha256) {
  // The 42 bytes asked for below need two HMAC blocks: all 32 bytes of the first and 10 of the
  // second.
  const std::string ikm(22, '\x0b');
  // RFC 5869 test case 1.
  EXPECT_EQ(hexEncode(hkdfSha256(ikm, unhex("000102030405060708090a0b0c"),
                                 unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 5869 test case 3: empty salt and info.
  EXPECT_EQ(hexEncode(hkdfSha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // A length of zero is valid and yields an empty string.
  EXPECT_EQ(hkdfSha256(ikm, "salt", "info", 0), "");
}

TEST(CryptoTest, HkdfSha256EmptySecretMatchesTheDefinition) {
  // extract: PRK = HMAC(salt, secret); expand: T1 = HMAC(PRK, info || 0x01), T2 = ...
  const std::string prk = hmacSha256("salt", "");
  // The std::string wrapper matters: adding a char to the bare literal would move a pointer
  // instead of appending the counter byte.
  const std::string t1 = hmacSha256(prk, std::string("info") + '\x01');
  // Each block after the first also hashes the block before it, so t1 comes ahead of the info and
  // the counter rises to 2.
  const std::string t2 = hmacSha256(prk, t1 + "info" + '\x02');
  // 40 bytes are the whole 32-byte first block plus the first 8 bytes of the second, so this
  // covers both chaining and cutting the last block.
  EXPECT_EQ(hkdfSha256("", "salt", "info", 40), t1 + t2.substr(0, 8));
}

TEST(CryptoTest, RandomBytes) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte draws match with a chance of 1 in 2^256, so an equal pair means the
  // generator repeats itself.
  EXPECT_NE(*a, *b);
  // Asking for no bytes succeeds with an empty string, so callers need no special case for zero.
  auto none = randomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(CryptoTest, ConstantTimeEqual) {
  struct testCase {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // The last row gives its length explicitly to keep the zero byte inside the view. A comparison
  // that stopped at that byte would see "a" on both sides and wrongly report a match.
  const testCase cases[] = {
      {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},     {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

TEST(CryptoTest, AesGcmKnownVector) {
  // Zero key, zero nonce, one zero block (the GCM paper's AES-256 test case 14).
  auto sealed = aesGcmSeal(std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "");
  ASSERT_TRUE(sealed) << sealed.error().text();
  // The output is 32 bytes: 16 of ciphertext followed by the 16-byte tag.
  EXPECT_EQ(hexEncode(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(CryptoTest, AesGcmRoundTrip) {
  const std::string key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string nonce = unhex("000000000000000000000001");
  // The lengths cover different block shapes: nothing at all, where the output is only the tag,
  // exactly one 16-byte block, and 1000 bytes, which is 62 blocks and 8 bytes over.
  for (std::string plaintext :
       {std::string(), std::string("hello, household"), std::string(1000, 'x')}) {
    auto sealed = aesGcmSeal(key, nonce, plaintext, "header");
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->size(), plaintext.size() + kGcmTagBytes);
    auto opened = aesGcmOpen(key, nonce, *sealed, "header");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(CryptoTest, AesGcmOpenRejectsAnyChange) {
  const std::string key(32, 'k');
  const std::string nonce(12, 'n');
  auto sealed = aesGcmSeal(key, nonce, "secret message", "aad");
  ASSERT_TRUE(sealed);
  // The tag sits at the end, so byte 0 belongs to the ciphertext and the last byte to the tag. XOR
  // with 1 flips one bit and keeps the length, leaving authentication as the only thing that can
  // fail.
  std::string flipped_body = *sealed;
  flipped_body[0] ^= 1;
  std::string flipped_tag = *sealed;
  flipped_tag.back() ^= 1;
  struct testCase {
    const char* name;
    std::string key;
    std::string nonce;
    std::string sealed;
    std::string aad;
  };
  // Each row changes one input and keeps the rest valid. The sealed text is 30 bytes, 14 of
  // message and 16 of tag. Cut to 29, its last 16 bytes no longer line up with the real tag; cut
  // to 15, it cannot hold a tag, so the length must be checked before the tag size is subtracted.
  const testCase cases[] = {
      {"ciphertext", key, nonce, flipped_body, "aad"},
      {"tag", key, nonce, flipped_tag, "aad"},
      {"aad", key, nonce, *sealed, "aaD"},
      {"missing aad", key, nonce, *sealed, ""},
      {"nonce", key, std::string(12, 'm'), *sealed, "aad"},
      {"key", std::string(32, 'j'), nonce, *sealed, "aad"},
      {"truncated", key, nonce, sealed->substr(0, sealed->size() - 1), "aad"},
      {"shorter than a tag", key, nonce, sealed->substr(0, kGcmTagBytes - 1), "aad"},
  };
  for (const auto& c : cases) {
    auto opened = aesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened) << c.name;
    // Every cause gives the same text, so the error does not reveal which input was wrong.
    EXPECT_EQ(opened.error().text(), "message authentication failed") << c.name;
  }
}

TEST(CryptoTest, AesGcmRejectsBadSizes) {
  EXPECT_EQ(aesGcmSeal(std::string(31, 'k'), std::string(12, 'n'), "x", "").error().text(),
            "aes-gcm: key must be 32 bytes, not 31");
  EXPECT_EQ(aesGcmSeal(std::string(32, 'k'), std::string(16, 'n'), "x", "").error().text(),
            "aes-gcm: nonce must be 12 bytes, not 16");
  // 16 bytes is a valid AES-128 key length, yet only 32 is accepted here. The 20-byte input is
  // long enough to hold a tag, so the key size is what gets reported.
  EXPECT_EQ(aesGcmOpen(std::string(16, 'k'), std::string(12, 'n'), std::string(20, 'x'), "")
                .error()
                .text(),
            "aes-gcm: key must be 32 bytes, not 16");
  EXPECT_EQ(aesGcmOpen(std::string(32, 'k'), "", std::string(20, 'x'), "").error().text(),
            "aes-gcm: nonce must be 12 bytes, not 0");
}

TEST(CryptoTest, X25519Rfc7748) {
  const std::string alice =
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = x25519PublicKey(alice);
  auto bob_public = x25519PublicKey(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hexEncode(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(*bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto from_alice = x25519SharedSecret(alice, *bob_public);
  auto from_bob = x25519SharedSecret(bob, *alice_public);
  ASSERT_TRUE(from_alice && from_bob);
  EXPECT_EQ(hexEncode(*from_alice), shared);
  EXPECT_EQ(hexEncode(*from_bob), shared);
}

TEST(CryptoTest, X25519GeneratedKeysAgree) {
  auto a = x25519GeneratePrivate();
  auto b = x25519GeneratePrivate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kKeyBytes);
  EXPECT_NE(*a, *b);
  auto a_public = x25519PublicKey(*a);
  auto b_public = x25519PublicKey(*b);
  ASSERT_TRUE(a_public && b_public);
  auto ab = x25519SharedSecret(*a, *b_public);
  auto ba = x25519SharedSecret(*b, *a_public);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(CryptoTest, X25519RejectsLowOrderAndBadSizes) {
  auto own = x25519GeneratePrivate();
  ASSERT_TRUE(own);
  // u = 0 and u = 1 are points of small order: every private key gives an all-zero secret.
  for (std::string peer : {std::string(32, '\0'), std::string("\x01") + std::string(31, '\0')}) {
    // Coordinates are little-endian, so a first byte of 1 followed by 31 zeros is u = 1. X25519
    // forces the private scalar to a multiple of 8, which cancels points of such small order
    // whatever key was generated. The result must be an error, since a secret of zeros would not
    // depend on either private key.
    auto secret = x25519SharedSecret(*own, peer);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().text(), "x25519: shared secret is zero (low-order peer public key)");
  }
  EXPECT_EQ(x25519SharedSecret(*own, std::string(31, 'p')).error().text(),
            "x25519: peer public key must be 32 bytes, not 31");
  EXPECT_EQ(x25519PublicKey("short").error().text(), "x25519: private key must be 32 bytes, not 5");
}

TEST(CryptoTest, Ed25519Rfc8032) {
  struct testCase {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // Messages are hex too: the first is empty and the second, "72", is a single byte.
  const testCase cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const std::string seed = unhex(c.seed);
    const std::string message = unhex(c.message);
    auto public_key = ed25519PublicKey(seed);
    ASSERT_TRUE(public_key) << public_key.error().text();
    EXPECT_EQ(hexEncode(*public_key), c.public_key);
    auto signature = ed25519Sign(seed, message);
    ASSERT_TRUE(signature) << signature.error().text();
    // Ed25519 signing uses no randomness, so the same seed and message give the same signature and
    // exact bytes can be compared.
    EXPECT_EQ(hexEncode(*signature), c.signature);
    EXPECT_TRUE(ed25519Verify(*public_key, message, *signature));
    EXPECT_FALSE(ed25519Verify(*public_key, message + "x", *signature));
  }
}

TEST(CryptoTest, Ed25519GenerateSignVerify) {
  auto pair = ed25519Generate();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->private_seed.size(), kKeyBytes);
  // The stored public key must be the one that the seed produces, or signatures made with the seed
  // would not verify against it.
  auto derived = ed25519PublicKey(pair->private_seed);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, pair->public_key);
  auto signature = ed25519Sign(pair->private_seed, "request body");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), kSignatureBytes);
  EXPECT_TRUE(ed25519Verify(pair->public_key, "request body", *signature));

  std::string altered = *signature;
  // Byte 10 falls in the first 32 bytes of the signature, the encoded point R; the other 32 hold
  // the scalar S.
  altered[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(pair->public_key, "request body", altered));
  // Wrong lengths give a plain false: a 31-byte key, a 63-byte signature, then both empty. Signing
  // with a short seed reports an error instead.
  EXPECT_FALSE(ed25519Verify(pair->public_key.substr(1), "request body", *signature));
  EXPECT_FALSE(ed25519Verify(pair->public_key, "request body", signature->substr(1)));
  EXPECT_FALSE(ed25519Verify("", "request body", ""));
  EXPECT_EQ(ed25519Sign("short", "x").error().text(),
            "ed25519: private seed must be 32 bytes, not 5");
}

// Gives each test its own folder, since googletest builds a new fixture object per test, and runs
// openssl inside it. On Windows a missing openssl skips the test; elsewhere it is a failure.
class CertificateTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Windows has no openssl command; the fingerprint code itself is the same on both systems.
  void SetUp() override {
    if (!findExecutable("openssl")) GTEST_SKIP() << "no openssl command to make certificates";
  }
#endif
  // Runs the openssl command-line tool in the test folder.
  void openssl(const std::vector<std::string>& args) {
    auto program = findExecutable("openssl");
    // A failed assertion here leaves only this helper, and the calling test carries on. The test
    // therefore checks that the files could be read before using them.
    ASSERT_TRUE(program) << "the openssl command is needed to make test certificates";
    processOptions options;
    // Running in the test folder lets the arguments use bare names such as key.pem, which the test
    // then reads back through dir_.file().
    options.working_directory = dir_.path();
    auto s = runProcess(*program, args, options);
    ASSERT_TRUE(s) << s.error().text();
  }

  tempDir dir_;
};

TEST_F(CertificateTest, FingerprintIsSha256OfTheDer) {
  // The -nodes option leaves the private key unencrypted, so openssl does not stop to ask for a
  // passphrase.
  openssl({"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
           "-days", "1", "-subj", "/CN=fingerprint test"});
  openssl({"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", "key2.pem", "-out",
           "cert2.pem", "-days", "1", "-subj", "/CN=second"});
  // openssl does the PEM to DER conversion, so the expected hash does not depend on the PEM
  // decoding under test.
  openssl({"x509", "-in", "cert.pem", "-outform", "der", "-out", "cert.der"});
  auto der = readFile(dir_.file("cert.der"));
  auto key = readFile(dir_.file("key.pem"));
  auto cert = readFile(dir_.file("cert.pem"));
  auto cert2 = readFile(dir_.file("cert2.pem"));
  ASSERT_TRUE(der && key && cert && cert2);

  auto fingerprint = certificateFingerprint(dir_.file("cert.pem"));
  ASSERT_TRUE(fingerprint) << fingerprint.error().text();
  EXPECT_EQ(*fingerprint, sha256Hex(*der));

  // A key block before the certificate is skipped; only the first certificate counts.
  ASSERT_TRUE(atomicBytes(dir_.file("bundle.pem"), *key + *cert + *cert2));
  auto bundled = certificateFingerprint(dir_.file("bundle.pem"));
  ASSERT_TRUE(bundled) << bundled.error().text();
  EXPECT_EQ(*bundled, *fingerprint);
  auto second = certificateFingerprint(dir_.file("cert2.pem"));
  ASSERT_TRUE(second);
  // The two certificates must differ, or the bundle check above could not show which of them was
  // hashed.
  EXPECT_NE(*second, *fingerprint);

  // key.pem is valid PEM but holds only a private key, so skipping that block reaches the end of
  // the file with nothing to hash.
  auto no_certificate = certificateFingerprint(dir_.file("key.pem"));
  ASSERT_FALSE(no_certificate);
  EXPECT_EQ(no_certificate.error().text(), dir_.file("key.pem") + ": no PEM certificate found");

  // A missing file must stay recognisable through isNotFound(), apart from a file that exists but
  // has no certificate.
  auto missing = certificateFingerprint(dir_.file("missing.pem"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_EQ(missing.error().text(),
            "open " + dir_.file("missing.pem") + ": no such file or directory");
}

}  // namespace
}  // namespace platform::crypto
