/*
 * Checks makeCid, looksLikeCid and cidKind against each other: equal kind and bytes give equal
 * ids, and the kind can be read back from the id alone.
 */
#include "devnode/cid.h"

#include <gtest/gtest.h>

namespace devnode {
namespace {

TEST(CidTest, SameContentSameIdAndKindsDiffer) {
  std::string a = makeCid(contentKind::kFile, "hello");
  EXPECT_EQ(a, makeCid(contentKind::kFile, "hello"));
  EXPECT_NE(a, makeCid(contentKind::kFile, "hello!"));
  EXPECT_NE(a, makeCid(contentKind::kFolder, "hello"));
}

TEST(CidTest, ShapeIsVersionOneBase32) {
  for (auto kind : {contentKind::kFile, contentKind::kFolder}) {
    std::string cid = makeCid(kind, "x");
    EXPECT_TRUE(looksLikeCid(cid)) << cid;
    ASSERT_GE(cid.size(), 10u);
    EXPECT_LE(cid.size(), 128u);
    EXPECT_EQ(cid[0], 'b');
    auto decoded = cidKind(cid);
    // The ASSERT ends the test before an empty result would be dereferenced below.
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, kind);
  }
  // The well-known form of a raw SHA-256 CIDv1 begins "bafkrei".
  EXPECT_EQ(makeCid(contentKind::kFile, "").substr(0, 7), "bafkrei");
}

TEST(CidTest, RejectsMalformedIds) {
  std::string good = makeCid(contentKind::kFile, "x");
  std::string upper = good;
  upper[3] = 'A';
  // Several cases are one small edit away from a valid id: an uppercase letter at index 3, another
  // first letter, one character dropped or one added.
  const std::string cases[] = {
      "",
      "b",
      "Qmabc",
      upper,
      "z" + good.substr(1),
      good.substr(0, good.size() - 1),
      good + "a",
      "bafkreiaaaaaaaaaa",
  };
  for (const auto& text : cases) EXPECT_FALSE(cidKind(text)) << text;
}

}  // namespace
}  // namespace devnode
