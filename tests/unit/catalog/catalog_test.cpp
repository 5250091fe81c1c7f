// Catalog records, IDs, the row encodings and the read-side primitives over the index.

#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include "catalog/catalog_index.h"
#include "platform/clock.h"
#include "platform/encoding.h"

namespace catalog {
namespace {

// Checks the catalog from the bottom up: objects become slash-separated rows and come back, IDs
// and numbers are written in base 36, receipts take three lines, and an index filled by put() then
// answers path, view, listing, receipt and cursor queries. The file() and folder() builders supply
// the objects. Files share this one content ID, so the index tests can read count() as the number
// of files present. An index also needs setNext() before verify(), which refuses a number lower
// than the highest sequence in use.
const std::string kCid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";

// A live file whose modified time equals its created time, so its row leaves the modified time
// out. Callers change single fields from this base. The kind is "file" whatever the name, which
// matters for names such as a.jpg.
catalogObject file(std::string id, std::string parent, std::string name) {
  catalogObject o;
  o.id = std::move(id);
  o.parent = std::move(parent);
  o.area = "files";
  o.name = std::move(name);
  o.kind = "file";
  o.cid = kCid;
  o.size = 10;
  o.revision = 1;
  o.created = 1700000000;
  o.modified = 1700000000;
  return o;
}

catalogObject folder(std::string id, std::string parent, std::string name) {
  catalogObject o = file(std::move(id), std::move(parent), std::move(name));
  o.kind = "folder";
  // The decoder refuses a folder row with content, so the ID taken over from file() has to go.
  o.cid.clear();
  o.size = 0;
  return o;
}

TEST(CatalogRowTest, EncodesTheWorkedExampleByteForByte) {
  catalogObject photo = file("n5", "n2k", "IMG_0001.jpg");
  photo.kind = "image";
  photo.size = 1234567;
  photo.revision = 7;
  photo.created = 1700000000;
  photo.modified = 1700000100;
  // 1234567 is 26*46656 + 16*1296 + 21*36 + 19, hence qglj. The empty field after the name is the
  // kind, left out because the .jpg name already implies "image". The 100 seconds between the two
  // times turn s44we8 into s44wh0: 8 + 100 is 108, which is three 36s with nothing over.
  EXPECT_EQ(catalogEncodeObject(photo), "f/n2k/IMG_0001.jpg//" + kCid + "/qglj/7/s44we8/s44wh0");
  photo.modified = photo.created;
  // Equal times drop the last field together with its slash; decoding then has to set modified
  // from created.
  EXPECT_EQ(catalogEncodeObject(photo), "f/n2k/IMG_0001.jpg//" + kCid + "/qglj/7/s44we8");

  catalogObject photos = folder("n1", "root:files", "Photos");
  photos.revision = 3;
  // A folder has the kind code d and an empty content field, hence the two slashes before the
  // size.
  EXPECT_EQ(catalogEncodeObject(photos), "f/root:files/Photos/d//0/3/s44we8");
}

// Each object is encoded, compared with the expected row, decoded and compared again. The ID is
// passed to the decoder separately because the row does not hold it.
TEST(CatalogRowTest, EncodesAndDecodesEveryShape) {
  struct testCase {
    const char* what;
    catalogObject object;
    std::string encoded;
  };
  catalogObject image = file("n2", "n1", "a.jpg");
  image.kind = "image";
  catalogObject plain = file("n3", "n1", "a.jpg");  // kind "file" although the name says image
  catalogObject dir = folder("n4", "n1", "a.jpg");
  catalogObject backup = file("n5", "root:backups", "notes.txt");
  backup.area = "backups";
  // Size and times are signed, unlike the revision, so negative values must survive the round
  // trip.
  backup.size = -5;
  backup.created = -1;
  backup.modified = 3;
  // The trash flag comes after the modified time, so that time stays as an empty field when it
  // equals the created time: s44we8//t. The original path takes the rest of the row, slashes
  // included, and its own leading slash is the second one after t.
  catalogObject trashed = folder("nz", "n1", "Old");
  trashed.trash = true;
  trashed.original_path = "/Photos/Old";
  catalogObject slash_ended = trashed;  // a row's path field keeps its last "/"
  slash_ended.original_path = "/";
  // An empty parent is accepted here because the object is in the trash; a live row without one is
  // refused in the next test. The later modified time is written out, as s44we9.
  catalogObject orphan = file("n10", "", "lost.bin");
  orphan.trash = true;
  orphan.original_path = "/gone/lost.bin";
  orphan.modified = orphan.created + 1;
  std::vector<testCase> cases = {
      {"kind from the name", image, "f/n1/a.jpg//" + kCid + "/a/1/s44we8"},
      {"explicit kind", plain, "f/n1/a.jpg/file/" + kCid + "/a/1/s44we8"},
      {"folder", dir, "f/n1/a.jpg/d//0/1/s44we8"},
      {"backups, negative numbers", backup, "b/root:backups/notes.txt//" + kCid + "/-5/1/-1/3"},
      {"trashed folder", trashed, "f/n1/Old/d//0/1/s44we8//t//Photos/Old"},
      {"original path ending in a slash", slash_ended, "f/n1/Old/d//0/1/s44we8//t//"},
      {"orphaned trash", orphan, "f//lost.bin//" + kCid + "/a/1/s44we8/s44we9/t//gone/lost.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalogEncodeObject(c.object), c.encoded) << c.what;
    auto decoded = catalogDecodeObject(c.object.id, c.encoded);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().text();
    // Comparing whole objects also proves that the omitted fields come back: the kind from the
    // name and the modified time from the created time.
    EXPECT_EQ(*decoded, c.object) << c.what;
    EXPECT_TRUE(validCatalogObject(c.object)) << c.what;
  }
}

// Whatever is wrong with a row, the decoder gives the same error text, so a caller cannot learn
// from it which field failed.
TEST(CatalogRowTest, RefusesEveryMalformedRow) {
  std::string long_name(256, 'x');
  struct testCase {
    std::string id;
    std::string text;
  };
  // The out-of-range time has fourteen digits, while the largest unsigned 64-bit value needs only
  // thirteen in base 36. The trash cases come in pairs: a flag without an original path is
  // refused, and so is a path without the flag.
  std::vector<testCase> cases = {
      {"n1", "x/n1/a.txt//" + kCid + "/1/1/1"},                // unknown area code
      {"n1", "ff/n1/a.txt//" + kCid + "/1/1/1"},               // area code of two characters
      {"n1", "/n1/a.txt//" + kCid + "/1/1/1"},                 // empty area code
      {"n1", "f/n1/a/folder//0/1/1"},                          // kind word "folder"
      {"n1", "f/n1/a/Image/" + kCid + "/1/1/1"},               // kind in another case
      {"n1", "f/n1/a.txt//" + kCid + "//1/1"},                 // empty size
      {"n1", "f/n1/a.txt//" + kCid + "/1/-1/1"},               // signed revision
      {"n1", "f/n1/a.txt//" + kCid + "/1/1/zzzzzzzzzzzzzz"},   // out of range
      {"n1", "f/n1/a.txt//" + kCid + "/1/1/1/x!"},             // bad modified time
      {"n1", "f/n1/a.txt//" + kCid + "/1/1/1//x"},             // bad trash flag
      {"n1", "f/n1/a.txt//" + kCid + "/1/1/1//tt//a"},         // bad trash flag
      {"n1", "f/n1/a.txt//" + kCid + "/1/1"},                  // missing creation time
      {"n1", "f/n1/a.txt"},                                    // far too short
      {"n1", "f/n1/a.txt//" + kCid + "/1/1/1//t"},             // trashed without original path
      {"n1", "f/n1/a.txt//" + kCid + "/1/1/1///a.txt"},        // original path on a live row
      {"n1", "f//a.txt//" + kCid + "/1/1/1"},                  // live row without parent
      {"n1", "f/n1/a.txt///1/1/1"},                            // file without content
      {"n1", "f/n1/a/d/" + kCid + "/0/1/1"},                   // folder with content
      {"n1", "f/n1///" + kCid + "/1/1/1"},                     // empty name
      {"n1", "f/n1/ a.txt//" + kCid + "/1/1/1"},               // name not clean
      {"n1", "f/n1/../d//0/1/1"},                              // reserved name
      {"n1", "f/n1/.marrowick-trash/d//0/1/1"},                // reserved name
      {"n1", "f/n1/" + long_name + "//" + kCid + "/1/1/1"},    // name of 256 bytes
      {"n0", "f/n1/a.txt//" + kCid + "/1/1/1"},                // ID of sequence 0
      {"N1", "f/n1/a.txt//" + kCid + "/1/1/1"},                // upper-case ID
      {"", "f/n1/a.txt//" + kCid + "/1/1/1"},                  // no ID
  };
  for (const auto& c : cases) {
    auto decoded = catalogDecodeObject(c.id, c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(), "invalid catalog object") << c.text;
  }
  // A name of 255 bytes is the longest accepted.
  EXPECT_TRUE(catalogDecodeObject("n1", "f/n1/" + std::string(255, 'x') + "//" + kCid + "/1/1/1"));
}

// This check guards the writing side: an object that would not load again must be caught before it
// is stored, not when the catalog is next read.
TEST(CatalogRowTest, StoresOnlyObjectsThatDecodeAgain) {
  catalogObject bad = file("n1", "n2/n3", "a.txt");  // a parent with "/" shifts every field
  EXPECT_FALSE(validCatalogObject(bad));
  bad = file("n1", "n2", "a.txt");
  bad.kind = "weird";
  EXPECT_FALSE(validCatalogObject(bad));
  bad = file("n1", "n2", "a.txt");
  bad.area = "photos";  // would come back as "files"
  EXPECT_FALSE(validCatalogObject(bad));
}

// An ID is n followed by a sequence from 1 to 2^64 - 1 in lower-case base 36 without leading
// zeros. Each sequence therefore has one spelling, and IDs can be compared as text.
TEST(CatalogIdTest, AcceptsOnlyCompactIds) {
  struct testCase {
    const char* id;
    bool compact;
  };
  for (const auto& c : std::vector<testCase>{{"n1", true},
                                             {"nz", true},
                                             {"n10", true},
                                             {"n3w5e11264sgsf", true},  // 2^64 - 1
                                             {"n0", false},
                                             {"n01", false},
                                             {"N1", false},
                                             {"nA", false},
                                             {"n", false},
                                             {"n3w5e11264sgsg", false},  // 2^64
                                             {"n100000000000000", false},  // 15 characters
                                             {"n-1", false},
                                             {"root:files", false},
                                             {"", false}}) {
    EXPECT_EQ(compactCatalogID(c.id), c.compact) << c.id;
  }
  EXPECT_EQ(catalogID(1), "n1");
  EXPECT_EQ(catalogID(36), "n10");
  EXPECT_EQ(catalogID(UINT64_MAX), "n3w5e11264sgsf");
  // 1a is 1*36 + 10.
  EXPECT_EQ(catalogSequence("n1a"), 46u);
  // Text that is no ID gives 0, a value that no accepted ID can have because n0 is refused above.
  EXPECT_EQ(catalogSequence("n!"), 0u);
}

// Number parsing is looser than the ID check: it takes a plus sign and upper-case digits. Failure
// is nullopt, not 0, because 0 is a real value.
TEST(CatalogNumberTest, ParsesBase36AsGoDoes) {
  EXPECT_EQ(parseSigned36("-5"), -5);
  EXPECT_EQ(parseSigned36("+z"), 35);
  EXPECT_EQ(parseSigned36("Z"), 35);
  // The magnitude 2^63 fits only with a minus sign, so the range check depends on the sign; the
  // next line refuses the same digits without it.
  EXPECT_EQ(parseSigned36("-1y2p0ij32e8e8"), INT64_MIN);
  EXPECT_EQ(parseSigned36("1y2p0ij32e8e8"), std::nullopt);
  EXPECT_EQ(parseSigned36("+-1"), std::nullopt);
  EXPECT_EQ(parseSigned36(""), std::nullopt);
  EXPECT_EQ(parseUnsigned36("-1"), std::nullopt);
  EXPECT_EQ(formatSigned36(INT64_MIN), "-1y2p0ij32e8e8");
}

TEST(CatalogReceiptTest, DecodesThreeLinesAndRefusesTheRest) {
  // Only the first two line breaks separate fields. The rest is the JSON result, which may contain
  // a real line break, as it does before "b" here; the one inside the string value is a
  // two-character JSON escape.
  auto r = catalogDecodeReceipt("s44we8\nabc\n{\"a\":\"x\\ny\",\n\"b\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expires, 1700000000);
  EXPECT_EQ(r->fingerprint, "abc");
  EXPECT_EQ(r->result, "{\"a\":\"x\\ny\",\n\"b\":1}");
  // The result text comes back exactly as it was given, not reformatted.
  EXPECT_EQ(catalogEncodeReceipt(*r), "s44we8\nabc\n{\"a\":\"x\\ny\",\n\"b\":1}");
  // In order: no third line, an expiry that is no number, a result that is not JSON, empty text,
  // and an empty expiry.
  for (const char* bad : {"s44we8\nabc", "!\n\n{}", "1\n\nnot json", "", "\n\n{}"}) {
    auto refused = catalogDecodeReceipt(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "invalid catalog receipt");
  }
}

// A null becomes empty text, so the caller cannot tell it from an empty string. Numbers come out
// in decimal, not in the base 36 of the rows.
TEST(CatalogStringTest, TurnsNodeValuesIntoText) {
  EXPECT_EQ(catalogString(node::hvalue()), "");
  EXPECT_EQ(catalogString(node::hvalue("a/b")), "a/b");
  EXPECT_EQ(catalogString(node::hvalue(42)), "42");
  EXPECT_EQ(catalogString(node::hvalue(true)), "true");
}

// A small drive: /Photos (n1) holding a.jpg (n2) and Old (n3, trashed, holding b.txt n4).
class CatalogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ix_.put(folder("n1", "root:files", "Photos"));
    ix_.put(file("n2", "n1", "a.jpg"));
    catalogObject old = folder("n3", "n1", "Old");
    old.trash = true;
    old.original_path = "/Photos/Old";
    ix_.put(old);
    // This file has no trash flag of its own and is in the trash only through its parent n3.
    // Several results below depend on that difference.
    ix_.put(file("n4", "n3", "b.txt"));
    ix_.setNext(4);
  }
  catalogIndex ix_;
};

TEST_F(CatalogIndexTest, ResolvesDrivePathsAndTrashPaths) {
  struct testCase {
    std::string area, path, id, error;
  };
  // Drive paths tolerate a missing leading slash and doubled slashes; trash paths do not tolerate
  // an empty piece. After the trash folder comes an ID, not a name, and it must belong to an
  // object with its own trash flag in the requested area. The pieces after it are names again. A
  // path with .. gives an error of its own, not "not found".
  std::vector<testCase> cases = {
      {"files", "", "root:files", ""},
      {"files", "/", "root:files", ""},
      {"backups", "/", "root:backups", ""},
      {"files", "/Photos/a.jpg", "n2", ""},
      {"files", "Photos//a.jpg", "n2", ""},
      {"files", "/Photos/Old", "", "marrowick.file.not_found"},  // trashed: not listed
      {"files", "/Photos/a.jpg/x", "", "marrowick.file.not_found"},
      {"files", "/a/../b", "", "invalid path"},
      {"backups", "/Photos", "", "marrowick.file.not_found"},
      {"files", "/.marrowick-trash/n3", "n3", ""},
      {"files", "/.marrowick-trash/n3/b.txt", "n4", ""},
      {"files", "/.marrowick-trash/n4", "", "marrowick.file.not_found"},  // not itself trashed
      {"files", "/.marrowick-trash/n3/", "", "marrowick.file.not_found"},  // empty piece
      {"backups", "/.marrowick-trash/n3", "", "marrowick.file.not_found"},  // another area
      {"files", "/.marrowick-trash/n9", "", "marrowick.file.not_found"},
  };
  for (const auto& c : cases) {
    auto got = catalogResolve(ix_, c.area, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(got->id, c.id) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text(), c.error) << c.path;
    }
  }
  // The fixture puts no root into the index, yet object() answers for one with a folder.
  auto root = ix_.object("root:files");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, "folder");
  EXPECT_EQ(root->area, "files");
}

TEST_F(CatalogIndexTest, ViewsShowPathsAndTrash) {
  // Both dereferences need an ID that is present and an intact chain of parents, as the fixture's
  // objects have.
  auto view = [&](const char* id) { return *catalogView(ix_, *ix_.object(id)); };
  platform::json::value a = view("n2");
  EXPECT_EQ(a.find("path")->asString(), "/Photos/a.jpg");
  // object_id and parent_id hold paths, so they change with a rename or move; the lasting IDs are
  // in logical_id and logical_parent_id.
  EXPECT_EQ(a.find("object_id")->asString(), "/Photos/a.jpg");
  EXPECT_EQ(a.find("parent_id")->asString(), "/Photos");
  EXPECT_EQ(a.find("logical_id")->asString(), "n2");
  EXPECT_EQ(a.find("logical_parent_id")->asString(), "n1");
  EXPECT_EQ(a.find("revision")->asString(), "1");
  // The kind is the stored one, while the media type below follows the .jpg name, so the two may
  // disagree.
  EXPECT_EQ(a.find("kind")->asString(), "file");
  EXPECT_EQ(a.find("media_type")->asString(), "image/jpeg");
  EXPECT_EQ(a.find("created_at")->asString(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(a.find("storage_state")->asString(), "committed");
  EXPECT_EQ(*a.find("plaintext_size")->toInt64(), 10);
  EXPECT_EQ(a.find("trash_path"), nullptr);

  platform::json::value old = view("n3");
  // A trashed object still gives its original location as its path, although catalogResolve() no
  // longer finds it there; trash_path is the one that resolves.
  EXPECT_EQ(old.find("path")->asString(), "/Photos/Old");
  EXPECT_EQ(old.find("trash_path")->asString(), "/.marrowick-trash/n3");
  EXPECT_EQ(old.find("original_path")->asString(), "/Photos/Old");
  EXPECT_EQ(old.find("media_type")->asString(), "inode/directory");

  platform::json::value inside = view("n4");
  // An object inside a trashed folder is shown at the path that resolves now. It has no
  // trash_path, since it was not trashed itself.
  EXPECT_EQ(inside.find("path")->asString(), "/.marrowick-trash/n3/b.txt");
  EXPECT_EQ(inside.find("parent_id")->asString(), "/.marrowick-trash/n3");
  EXPECT_EQ(inside.find("trash_path"), nullptr);
}

TEST_F(CatalogIndexTest, ListsLiveChildrenInByteOrder) {
  ix_.put(file("n5", "n1", "B.txt"));
  ix_.put(file("n6", "n1", "\xC3\xA9t\xC3\xA9.txt"));  // é sorts after every ASCII byte
  ix_.setNext(6);
  // B is byte 0x42 and a is 0x61, so B.txt comes first. The trashed Old is left out.
  EXPECT_EQ(ix_.childIDs("n1"), (std::vector<std::string>{"n5", "n2", "n6"}));
  EXPECT_EQ(ix_.child("n1", "a.jpg"), "n2");
  EXPECT_EQ(ix_.child("n1", "Old"), "");
  // Looked up by sequence, not by ID text: 5 is n5, whose listed name stays B.txt.
  EXPECT_EQ(ix_.lowerName(5), "b.txt");
  EXPECT_EQ(ix_.lowerName(2), "a.jpg");
  EXPECT_EQ(ix_.trashTops("files"), (std::set<uint64_t>{3}));
  // The four are n2, n4, n5 and n6; n4 counts although it lies in the trash.
  EXPECT_EQ(ix_.count(kCid), 4);
  // Removing an object unlists it and releases its count; a replaced object moves its listing.
  ix_.remove("n5");
  EXPECT_EQ(ix_.child("n1", "B.txt"), "");
  EXPECT_EQ(ix_.count(kCid), 3);
  // Putting an ID that exists replaces its object. The old listing and the old count must both go,
  // or the file would appear in two folders and the count would rise to 4.
  catalogObject moved = file("n2", "root:files", "a.jpg");
  ix_.put(moved);
  EXPECT_EQ(ix_.child("n1", "a.jpg"), "");
  EXPECT_EQ(ix_.child("root:files", "a.jpg"), "n2");
  EXPECT_EQ(ix_.count(kCid), 3);
}

TEST_F(CatalogIndexTest, VerifiesSequenceAndParents) {
  EXPECT_TRUE(ix_.verify());
  catalogIndex behind;
  behind.put(folder("n1a", "root:files", "x"));  // sequence 46
  behind.setNext(45);
  // With 45 as the last sequence given out, the next new object would get 46 and take the ID n1a,
  // which is in use.
  EXPECT_EQ(behind.verify().error().text(), "catalog object sequence is behind its objects");
  behind.setNext(46);
  EXPECT_TRUE(behind.verify());
  // put() accepts a missing parent, so verify() is what finds it. The sequence check passes first,
  // as 5 is below 46.
  behind.put(file("n5", "n9", "orphan.txt"));
  EXPECT_EQ(behind.verify().error().text(), "catalog object has no parent");
}

TEST(CatalogPathTest, RefusesAnAncestryLongerThan257Names) {
  catalogIndex ix;
  std::string parent = "root:files";
  // Folder number k ends up k names deep; put() itself sets no limit on depth.
  for (uint64_t seq = 1; seq <= 300; ++seq) {
    ix.put(folder(catalogID(seq), parent, "d"));
    parent = catalogID(seq);
  }
  auto deep = catalogPath(ix, *ix.object(catalogID(257)));
  ASSERT_TRUE(deep);
  // Each level adds "/d", two bytes, so the deepest accepted path has 514.
  EXPECT_EQ(deep->size(), 257u * 2);
  auto too_deep = catalogPath(ix, *ix.object(catalogID(258)));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "invalid catalog ancestry");
}

TEST(CatalogReceiptLookupTest, HonoursExpiryAndFingerprint) {
  platform::setNowForTest(1000);
  catalogIndex ix;
  ix.putReceiptText("op-1", catalogEncodeReceipt({2000, "fp", "{\"ok\":1}"}));
  ix.putReceiptText("op-old", catalogEncodeReceipt({999, "fp", "{\"ok\":1}"}));
  // The answer has two layers: the outer result fails when the operation ID is known with another
  // fingerprint, and the inner optional is empty when no receipt applies. Callers must check both
  // before using the JSON.
  auto hit = ix.receipt("op-1", "fp");
  ASSERT_TRUE(hit);
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ(*(*hit)->find("ok")->toInt64(), 1);
  EXPECT_EQ(ix.receipt("op-1", "other").error().text(), "operation ID reused with different input");
  // An expiry of 999 has passed at 1000, so this reads just like the operation that was never
  // stored.
  EXPECT_FALSE(ix.receipt("op-old", "fp")->has_value());
  EXPECT_FALSE(ix.receipt("op-none", "fp")->has_value());
  platform::setNowForTest(std::nullopt);
}

TEST(CatalogCursorTest, DecodesOnlyCursorsOfTheSameRevisionAndScope) {
  catalogIndex ix;
  ix.setRevision(7);
  // Empty text starts a listing: the revision comes from the index and the queue from the given
  // roots, with no name passed yet.
  auto start = ix.cursor("", "scope-a", {"n1"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->revision, 7u);
  EXPECT_EQ(start->queue, (std::vector<catalogFrame>{{"n1", ""}}));

  catalogCursor c{7, "scope-a", {{"n1", "b"}, {"n4", ""}}, "n9"};
  std::string text = cursorEncode(c);
  EXPECT_EQ(*platform::base64UrlDecode(text),
            "{\"Revision\":7,\"Scope\":\"scope-a\",\"Queue\":[{\"ID\":\"n1\",\"After\":\"b\"},"
            "{\"ID\":\"n4\",\"After\":\"\"}],\"After\":\"n9\"}");
  // The queue comes from the text here; the roots argument does not replace it.
  EXPECT_EQ(*ix.cursor(text, "scope-a", {"n1"}), c);
  catalogCursor empty{7, "scope-a", {}, ""};
  EXPECT_EQ(*platform::base64UrlDecode(cursorEncode(empty)),
            "{\"Revision\":7,\"Scope\":\"scope-a\",\"Queue\":null,\"After\":\"\"}");
  // An empty queue is a valid position. Refilling it from the roots would start the listing over.
  EXPECT_EQ(*ix.cursor(cursorEncode(empty), "scope-a", {"n1"}), empty);

  // A position is good for one revision only, so a cursor from revision 6 is refused at 7, as are
  // foreign scopes, malformed text and wrong value types. The last case carries a 70,000-byte
  // name.
  std::vector<std::string> refused = {
      cursorEncode({6, "scope-a", {}, ""}),  // another revision
      cursorEncode({7, "scope-b", {}, ""}),  // another scope
      "!!!",                                  // not Base64url
      platform::base64UrlEncode("not json"),
      platform::base64UrlEncode("[1]"),
      platform::base64UrlEncode("{\"Revision\":-1,\"Scope\":\"scope-a\"}"),
      platform::base64UrlEncode("{\"Revision\":7,\"Scope\":\"scope-a\",\"Queue\":5}"),
      platform::base64UrlEncode("{\"Revision\":7,\"Scope\":\"scope-a\",\"After\":\"" +
                                std::string(70000, 'x') + "\"}"),
  };
  for (const auto& text : refused) {
    auto got = ix.cursor(text, "scope-a", {"n1"});
    // Shortened because the last case would flood the failure message.
    ASSERT_FALSE(got) << text.substr(0, 40);
    EXPECT_EQ(got.error().text(), "catalog_cursor_changed: restart listing");
  }
}

}  // namespace
}  // namespace catalog
