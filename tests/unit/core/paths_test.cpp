/*
 * Checks the text rules for paths, names and identifiers. The normalize functions turn client
 * input into one canonical form or return an error, while the is and valid functions only answer
 * whether a text already meets a rule. objectPath combines them: it picks the request value to use
 * and sends trash paths through their own check. The remaining tests cover names, file kinds,
 * number parsing and content identifiers, mostly at the edges where a neighbouring input gives
 * another result.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(PathsTest, NormalizeDirectory) {
  struct {
    std::string in;
    const char* want;  // nullptr = "invalid directory"
  } cases[] = {
      {"", "/"},
      {"root", "/"},
      {"/", "/"},
      {"//", nullptr},
      {"a//b/", "/a/b"},
      {"/a/./b", nullptr},
      {"/a/../b", nullptr},
      {"/a\\b", nullptr},
      {std::string("/a\0b", 4), nullptr},
      {"/.marrowick-trash", nullptr},
      {"/.marrowick-pending/x", nullptr},
      {"/x/.marrowick-trash", "/x/.marrowick-trash"},
  };
  // An empty text and "root" both mean the top directory. Repeated slashes inside a path collapse,
  // so "a//b/" gives "/a/b", yet "//" alone is refused. Dot segments are refused and not resolved,
  // and the reserved names are blocked only as the first segment: "/x/.marrowick-trash" passes.
  for (const auto& tc : cases) {
    auto got = normalizeDirectory(tc.in);
    if (tc.want == nullptr) {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_EQ(got.error().text(), "invalid directory");
    } else {
      ASSERT_TRUE(got) << tc.in;
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST(PathsTest, NormalizeObjectPath) {
  // The top directory is valid as a directory but is not an object, so all its spellings fail
  // here.
  for (const char* bad : {"", "/", "root", "/.marrowick-trash", "/a/../b"}) {
    auto got = normalizeObjectPath(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "invalid path");
  }
  EXPECT_EQ(*normalizeObjectPath("a//b/"), "/a/b");
  // The is functions accept canonical text only: "/a/b/" would normalize well but is not canonical
  // itself.
  EXPECT_TRUE(isObjectPath("/a/b"));
  EXPECT_FALSE(isObjectPath("/a/b/"));
  EXPECT_TRUE(isDirectoryPath("/"));
}

TEST(PathsTest, ObjectPathOfRequestValues) {
  using values = std::map<std::string, std::string>;
  std::string trash = "/.marrowick-trash/" + std::string(43, 'A');
  // path wins over object_id when both are given, but an empty path counts as absent, as the next
  // case shows.
  EXPECT_EQ(*objectPath(values{{"path", "a//b"}, {"object_id", "/c"}}), "/a/b");
  EXPECT_EQ(*objectPath(values{{"path", ""}, {"object_id", "/c"}}), "/c");
  EXPECT_EQ(*objectPath(values{{"object_id", trash}}), trash);
  EXPECT_EQ(objectPath(values{{"path", "/.marrowick-trash/x/y"}}).error().text(),
            "invalid trash path");
  EXPECT_EQ(objectPath(values{}).error().text(), "invalid path");
  EXPECT_EQ(objectPath(values{{"path", "/.marrowick-pending/a"}}).error().text(), "invalid path");
}

TEST(PathsTest, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},          {"/", "/"},        {"/a/", "/a"},   {"a//b", "a/b"},
               {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"}, {"../a", "../a"},
               {"a/..", "."},      {"/a/b/..", "/a"}};
  // Unlike normalizeDirectory, cleanPath resolves dot segments. A ".." above the root disappears,
  // so "/../a" gives "/a", while a relative "../a" has nothing to cancel and keeps it.
  for (const auto& tc : cases) EXPECT_EQ(cleanPath(tc.in), tc.want) << tc.in;
}

TEST(PathsTest, ParentID) {
  // The parent of a top-level entry is the word "root" and not "/", and a path without a slash
  // gets the same answer.
  EXPECT_EQ(parentID("/a"), "root");
  EXPECT_EQ(parentID("/a/b/c"), "/a/b");
  EXPECT_EQ(parentID("a"), "root");
}

TEST(PathsTest, KindsAndMediaTypes) {
  struct {
    const char* name;
    bool folder;
    const char* requested;
    const char* kind;
    const char* media;
  } cases[] = {
      {"PHOTO.JPG", false, "", "image", "image/jpeg"},
      {"x.jpg", false, "pdf", "pdf", "image/jpeg"},
      {"x.jpg", false, "picture", "image", "image/jpeg"},
      {"name.", false, "", "file", "application/octet-stream"},
      {"dir.mp4", true, "", "folder", "inode/directory"},
      {"scan.tiff", false, "", "image", "application/octet-stream"},
      {"notes.txt", false, "", "file", "text/plain"},
      {"/dir.mp4/readme", false, "", "file", "application/octet-stream"},
      {"clip.MKV", false, "", "video", "application/octet-stream"},
      {"song.Opus", false, "", "audio", "audio/opus"},
  };
  // A requested kind is used when it is a known one: "pdf" overrides the extension, but "picture"
  // is ignored and x.jpg stays an image. The media type of a file follows its name, so x.jpg
  // remains image/jpeg even as kind "pdf". Kind and media type are recognized separately:
  // scan.tiff is an image with the generic media type.
  for (const auto& tc : cases) {
    std::string kind = kindOf(tc.name, tc.folder, tc.requested);
    EXPECT_EQ(kind, tc.kind) << tc.name;
    EXPECT_EQ(mediaTypeOf(tc.name, kind), tc.media) << tc.name;
  }
  // The extension is whatever follows the last dot, even across a slash, so a dot in a folder name
  // yields a text that matches no known type.
  EXPECT_EQ(extension("/dir.mp4/readme"), "mp4/readme");
  EXPECT_EQ(extension("\xC3\x89T\xC3\x89.PDF"), "pdf");
  // The literal is split because a hex escape takes every hex digit after it, and the C would
  // otherwise join \xB0.
  EXPECT_EQ(extension("x.HE\xC4\xB0" "C"), "heic");  // dotted capital I lower-cases to "i"
  // An overlong form of "." is an invalid byte pair, not a dot.
  EXPECT_EQ(extension("photo\xC0\xAEjpg"), "");
}

TEST(PathsTest, PercentDecodeAndParseInt) {
  EXPECT_EQ(*percentDecode("%2Fa%2fb"), "/a/b");
  EXPECT_EQ(*percentDecode("a+b"), "a+b");
  for (const char* bad : {"%4", "%zz", "abc%"}) {
    auto got = percentDecode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "invalid escape");
  }
  // The second argument is returned when the whole text is not a number in range. Trailing letters
  // and a leading space both count as failures, and 9223372036854775808 is one more than an
  // int64_t can hold.
  EXPECT_EQ(parseInt64("", 7), 7);
  EXPECT_EQ(parseInt64("12x", 7), 7);
  EXPECT_EQ(parseInt64("-5", 7), -5);
  EXPECT_EQ(parseInt64("+5", 7), 5);
  EXPECT_EQ(parseInt64(" 5", 7), 7);
  EXPECT_EQ(parseInt64("9223372036854775808", 7), 7);
}

TEST(PathsTest, CleanName) {
  EXPECT_EQ(cleanName("  report.pdf  "), "report.pdf");
  for (const char* bad :
       {"a/b", "..", ".", ".marrowick-trash", ".marrowick-pending", "a\\b", "   "}) {
    // An empty result is how cleanName reports a name it refuses, so callers have to test for it.
    EXPECT_EQ(cleanName(bad), "") << bad;
  }
  EXPECT_EQ(cleanName(std::string(300, 'x')), std::string(255, 'x'));
  // Unicode white space is trimmed too: no-break and ideographic spaces.
  EXPECT_EQ(cleanName("\xC2\xA0report.pdf\xE3\x80\x80"), "report.pdf");
  EXPECT_EQ(cleanName("\xE3\x80\x80"), "");
}

TEST(PathsTest, CleanNameCutsAtACharacterBoundaryAndTrimsAgain) {
  // 300 bytes whose 255th byte is a space: the cut must not leave it at the end.
  std::string spaced = std::string(254, 'a') + " " + std::string(45, 'b');
  // The cut at 255 bytes keeps 254 letters and the space, and the second trim removes the space.
  EXPECT_EQ(cleanName(spaced), std::string(254, 'a'));
  // A three-byte character across byte 255 is left out whole, never cut in half.
  std::string wide = std::string(253, 'a') + "\xE6\x97\xA5" + std::string(44, 'b');
  // The character takes bytes 254 to 256, one past the limit, so the result falls back to 253
  // bytes.
  EXPECT_EQ(cleanName(wide), std::string(253, 'a'));
  // A character that ends exactly at byte 255 stays.
  std::string exact = std::string(252, 'a') + "\xE6\x97\xA5" + std::string(45, 'b');
  EXPECT_EQ(cleanName(exact), std::string(252, 'a') + "\xE6\x97\xA5");
  // Every cleaned name is its own cleaned form: the catalog refuses rows that are not.
  for (const std::string& name : {spaced, wide, exact}) {
    std::string once = cleanName(name);
    EXPECT_EQ(cleanName(once), once);
    EXPECT_LE(once.size(), 255u);
  }
}

TEST(PathsTest, TrashPaths) {
  std::string id(43, 'A');
  // Three forms follow the trash prefix: a 43-character identifier, a compact catalog identifier,
  // and an original path whose slashes are percent-encoded.
  EXPECT_EQ(*normalizeTrashPath("/.marrowick-trash/" + id), "/.marrowick-trash/" + id);
  EXPECT_EQ(*normalizeTrashPath("/.marrowick-trash/n1z"), "/.marrowick-trash/n1z");
  EXPECT_EQ(*normalizeTrashPath("/.marrowick-trash/%2Fdocs%2Fa.txt"),
            "/.marrowick-trash/%2Fdocs%2Fa.txt");
  // The first entry decodes to "/docs/../a", so the decoded path is checked as well. "abc" matches
  // none of the three forms.
  for (const char* bad : {"/.marrowick-trash/%2Fdocs%2F..%2Fa", "/.marrowick-trash/x/y",
                          "/.marrowick-trash/abc", "/other/abc"}) {
    auto got = normalizeTrashPath(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "invalid trash path");
  }
}

TEST(PathsTest, CompactCatalogIDs) {
  // The accepted form is an "n" followed by lower-case letters or digits that do not begin with 0,
  // which gives each number one spelling.
  EXPECT_TRUE(isCompactCatalogID("n1"));
  EXPECT_TRUE(isCompactCatalogID("nz"));
  EXPECT_TRUE(isCompactCatalogID("n10"));
  EXPECT_FALSE(isCompactCatalogID("n0"));
  EXPECT_FALSE(isCompactCatalogID("n01"));
  EXPECT_FALSE(isCompactCatalogID("nA"));
  EXPECT_FALSE(isCompactCatalogID("x1"));
  EXPECT_FALSE(isCompactCatalogID("n"));
}

TEST(PathsTest, ValidPath) {
  EXPECT_FALSE(validPath("/"));
  EXPECT_FALSE(validPath("a/b"));
  EXPECT_FALSE(validPath("/a/../b"));
  EXPECT_FALSE(validPath("/.marrowick-x/a"));
  // The slash counts towards the limit: 1 + 4096 is one byte too long, while 1 + 4095 is exactly
  // 4096.
  EXPECT_FALSE(validPath("/" + std::string(4096, 'a')));
  EXPECT_TRUE(validPath("/" + std::string(4095, 'a')));
  // validPath does not ask for the canonical form, so a doubled slash passes here though
  // normalizing would collapse it.
  EXPECT_TRUE(validPath("/a//b"));
}

TEST(PathsTest, SharedContentIdentifiers) {
  std::string v0 = "Qm" + std::string(44, 'a');
  EXPECT_TRUE(validSharedCID(v0));
  EXPECT_FALSE(validSharedCID(v0.substr(1)));
  // Still 46 characters long, so the refusal comes from the alphabet: Base58 leaves out both 0 and
  // the lower-case l.
  EXPECT_FALSE(validSharedCID("Qm0" + std::string(43, 'a')));
  EXPECT_FALSE(validSharedCID("Qml" + std::string(43, 'a')));
  EXPECT_TRUE(validSharedCID("bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"));
  // One upper-case letter is enough to refuse it, because the "b" prefix stands for lower-case
  // Base32.
  EXPECT_FALSE(validSharedCID("bafkreiGh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"));
  EXPECT_TRUE(validSharedCID("zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA"));
  // All these characters belong to the Base32 alphabet, so the prefix and the alphabet alone do
  // not make an identifier valid.
  EXPECT_FALSE(validSharedCID("b23456"));
}

}  // namespace
}  // namespace core
