// The paged queries over an index built in memory: listing order and options, page sizes,
// cursors across pages and their refusals, search in creation order, the trash page, totals, and
// the answers of the read operations that need no node.

#include "catalog/catalog_queries.h"

#include <map>

#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "catalog/catalog_migration.h"

namespace catalog {
namespace {

namespace json = platform::json;

// One content ID serves for all files, as these queries are tested on names, sizes and times
// rather than content.
const std::string kCid = "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku";

// Builds an index object by object; IDs follow the order of the calls.
class indexBuilder {
 public:
  // The builder keeps a reference, so the index must outlive it. Numbering starts at n1 whatever
  // the index holds, so it expects an empty one.
  explicit indexBuilder(catalogIndex& ix) : ix_(ix) {}
  std::string add(const std::string& parent, const std::string& name, bool folder, int64_t size = 0,
                  int64_t modified = 100, std::string area = "files") {
    catalogObject o;
    o.id = catalogID(++seq_);
    o.parent = parent;
    o.area = std::move(area);
    o.name = name;
    o.kind = folder ? "folder" : "file";
    if (!folder) o.cid = kCid;
    o.size = size;
    o.created = 100;
    o.modified = modified;
    o.revision = 1;
    ix_.put(o);
    // Keeps the index's counter at the last number used after every addition.
    ix_.setNext(seq_);
    return o.id;
  }
  // Adds a live object first, then puts a changed copy under the same ID, which replaces it.
  // Objects added below it later are not flagged themselves; they count as trashed through this
  // parent.
  std::string trashed(const std::string& parent, const std::string& name, bool folder,
                      const std::string& original, std::string area = "files") {
    std::string id = add(parent, name, folder, 0, 100, area);
    catalogObject o = *ix_.object(id);
    o.trash = true;
    o.original_path = original;
    ix_.put(o);
    return id;
  }

 private:
  catalogIndex& ix_;
  uint64_t seq_ = 0;
};

// Collects the paths in reply order, so comparisons check order as well as content.
std::vector<std::string> paths(const json::value& reply) {
  std::vector<std::string> out;
  for (const auto& row : reply.find("objects")->asArray())
    out.push_back(row.find("path")->asString());
  return out;
}

std::string text(const json::value& reply, const char* key) {
  return reply.find(key)->asString();
}

// The totals callback returns a reference, so the empty map needs a lifetime longer than the call.
const folderTotalMap kNoTotals;

// Totals are computed on demand through the callback. This one fails the test when called, so
// every listing made through this helper also checks that no totals are computed unasked.
result<json::value> list(const catalogIndex& ix, queryValues v) {
  return catalogList(ix, "files", v, "drive-mid", "catalog-mid", []() -> const folderTotalMap& {
    ADD_FAILURE() << "totals computed without folder_totals";
    return kNoTotals;
  });
}

class CatalogQueryTest : public ::testing::Test {
 protected:
  // Creation order differs from name order on purpose: b is made before a, and c before
  // Holiday-IMG.png. A listing sorted by ID instead of by name would therefore be noticed.
  void SetUp() override {
    indexBuilder b(ix_);
    std::string fb = b.add("root:files", "b", true);          // n1
    b.add(fb, "b1.txt", false, 5, 300);                       // n2
    std::string fa = b.add("root:files", "a", true);          // n3
    std::string deep = b.add(fa, "deep", true);               // n4
    b.add(deep, "img_1.jpg", false, 7, 200);                  // n5
    b.add("root:files", "c", false, 11, 50);                  // n6
    b.add("root:files", "Holiday-IMG.png", false, 1);         // n7
    std::string gone = b.trashed(fa, "old", true, "/a/old");  // n8
    b.add(gone, "IMG_inside.jpg", false, 100);                // n9
    b.add("root:files", "IMG-last.jpg", false, 2);            // n10
    ix_.setRevision(3);
  }
  catalogIndex ix_;
};

TEST_F(CatalogQueryTest, ListsDepthFirstWithSiblingsInByteOrder) {
  struct row {
    queryValues values;
    std::vector<std::string> want;
  };
  // Byte order puts capitals before small letters, so Holiday and IMG precede a. The trashed
  // /a/old and the file inside it do not appear.
  std::vector<std::string> all = {"/Holiday-IMG.png",
                                  "/IMG-last.jpg",
                                  "/a",
                                  "/a/deep",
                                  "/a/deep/img_1.jpg",
                                  "/b",
                                  "/b/b1.txt",
                                  "/c"};
  // Options take effect only with their exact value: "no" does not switch recursion off and "TRUE"
  // does not filter folders. A limit that is not a number falls back to the default, and a
  // trailing slash on the path is accepted.
  std::vector<row> rows = {
      {{}, all},
      {{{"recursive", "no"}}, all},
      {{{"recursive", "false"}}, {"/Holiday-IMG.png", "/IMG-last.jpg", "/a", "/b", "/c"}},
      {{{"folders_only", "true"}}, {"/a", "/a/deep", "/b"}},
      {{{"folders_only", "TRUE"}}, all},
      {{{"path", "/a"}}, {"/a/deep", "/a/deep/img_1.jpg"}},
      {{{"path", "/a/"}, {"recursive", "false"}}, {"/a/deep"}},
      {{{"limit", "ten"}}, all},
  };
  for (const auto& r : rows) {
    auto reply = list(ix_, r.values);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(paths(*reply), r.want);
    EXPECT_EQ(text(*reply, "next_cursor"), "");
    EXPECT_FALSE(reply->find("truncated")->asBool());
    EXPECT_EQ(text(*reply, "catalog_revision"), "3");
  }
}

TEST_F(CatalogQueryTest, RefusesBadListings) {
  struct row {
    queryValues values;
    std::string error;
  };
  // A limit that does parse must lie between 1 and 10000, so "-1" is refused while "ten" in the
  // test above is ignored. Listing a file such as /c fails the same way as a missing path.
  std::vector<row> rows = {
      {{{"limit", "0"}}, "invalid page size"},
      {{{"limit", "10001"}}, "invalid page size"},
      {{{"limit", "-1"}}, "invalid page size"},
      {{{"path", "/c"}}, "marrowick.drive.list_failed"},
      {{{"path", "/missing"}}, "marrowick.drive.list_failed"},
      {{{"path", "/../etc"}}, "invalid directory"},
      {{{"path", "/.marrowick-trash"}}, "invalid directory"},
      {{{"cursor", "not a cursor"}}, "catalog_cursor_changed: restart listing"},
  };
  for (const auto& r : rows) {
    auto reply = list(ix_, r.values);
    ASSERT_FALSE(reply) << r.error;
    EXPECT_EQ(reply.error().text(), r.error);
  }
}

TEST_F(CatalogQueryTest, PagesThroughEveryRowAndBindsCursorsToTheirQuery) {
  // With eight rows, limits 1 to 9 cover pages smaller than, equal to and larger than the whole
  // listing.
  for (int limit = 1; limit <= 9; ++limit) {
    std::vector<std::string> seen;
    std::string cursor;
    int pages = 0;
    // The first round sends an empty cursor, which means starting from the beginning.
    do {
      auto reply = list(ix_, {{"limit", std::to_string(limit)}, {"cursor", cursor}});
      ASSERT_TRUE(reply) << reply.error().text();
      auto got = paths(*reply);
      EXPECT_LE(static_cast<int>(got.size()), limit);
      seen.insert(seen.end(), got.begin(), got.end());
      cursor = text(*reply, "next_cursor");
      EXPECT_EQ(reply->find("truncated")->asBool(), !cursor.empty());
      // Stops the loop if a cursor fails to advance. The longest proper run is nine pages, at
      // limit 1.
      ASSERT_LT(++pages, 20);
    } while (!cursor.empty());
    EXPECT_EQ(seen.size(), 8u) << "limit " << limit;
    // A page that ends exactly at the last row still carries a cursor; the next page is empty.
    if (limit == 8 || limit == 4 || limit == 2 || limit == 1) {
      // For divisors of eight the last full page cannot tell that it was the last: limit 4 gives
      // pages of 4, 4 and 0 rows. Limit 3 gives 3, 3 and 2 and ends at the short page.
      EXPECT_EQ(pages, 8 / limit + 1) << "limit " << limit;
    }
  }

  auto first = list(ix_, {{"limit", "2"}});
  ASSERT_TRUE(first);
  std::string cursor = text(*first, "next_cursor");
  ASSERT_FALSE(cursor.empty());
  // Each variant changes one option of the query the cursor came from, and each must make the
  // cursor unusable.
  for (const queryValues& other : std::vector<queryValues>{
           {{"path", "/a"}}, {{"recursive", "false"}}, {{"folders_only", "true"}}}) {
    queryValues v = other;
    v["cursor"] = cursor;
    auto reply = list(ix_, v);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), std::string(kCursorChanged));
  }
  ix_.setRevision(4);  // any committed change
  // The query is the same one that produced the cursor, so the revision is the sole reason for the
  // refusal.
  auto stale = list(ix_, {{"limit", "2"}, {"cursor", cursor}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), std::string(kCursorChanged));
}

TEST_F(CatalogQueryTest, EmptyAreaListsNothing) {
  // A null callback is acceptable here because folder_totals is not requested.
  auto reply = catalogList(ix_, "backups", {}, "", "", nullptr);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(reply->find("objects")->asArray().empty());
  EXPECT_EQ(text(*reply, "next_cursor"), "");
  EXPECT_EQ(text(*reply, "root_path"), "/");
  EXPECT_EQ(text(*reply, "storage_model"), "hybrid/v1");
}

TEST_F(CatalogQueryTest, FolderTotalsSkipTrashedSubtrees) {
  // The map is keyed by object number: 1 is b, 3 is a, 4 is deep.
  folderTotalMap totals = folderTotals(ix_, "files");
  EXPECT_EQ(totals.at(3).size, 7);  // a: deep/img_1.jpg; old/ is in the trash
  // The newest time in the subtree wins: the folders carry 100 and img_1.jpg carries 200.
  EXPECT_EQ(totals.at(3).modified, 200);
  EXPECT_EQ(totals.at(4).size, 7);
  EXPECT_EQ(totals.at(1).size, 5);
  EXPECT_EQ(totals.at(1).modified, 300);
  // The trashed folder gets no entry of its own, besides being left out of its parent's total.
  EXPECT_EQ(totals.count(8), 0u);
  int calls = 0;
  auto reply = catalogList(ix_, "files", {{"folder_totals", "true"}, {"recursive", "false"}}, "",
                           "", [&]() -> const folderTotalMap& {
                             ++calls;
                             return totals;
                           });
  ASSERT_TRUE(reply) << reply.error().text();
  // Two folders are listed, a and b, yet the totals are fetched once for the whole reply.
  EXPECT_EQ(calls, 1);
  const auto& rows = reply->find("objects")->asArray();
  // The rows are Holiday-IMG.png, IMG-last.jpg, a, b, c, so index 2 is the first folder. The
  // fallback of -1 makes a number that cannot be read fail the check.
  EXPECT_EQ(rows[2].find("tree_size")->toInt64().value_or(-1), 7);  // a
  EXPECT_EQ(rows[2].find("tree_modified_at")->asString(), rfc3339(200));
  EXPECT_EQ(rows[0].find("tree_size"), nullptr);  // files carry no totals
}

TEST_F(CatalogQueryTest, SearchesNamesInCreationOrder) {
  // The query is trimmed and matched without regard to case. Results come by ID, n5, n7, n10,
  // which differs from the listing's name order; n9 matches by name but lies in the trash.
  auto reply = catalogSearch(ix_, "files", {{"query", "  IMG "}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(paths(*reply),
            (std::vector<std::string>{"/a/deep/img_1.jpg", "/Holiday-IMG.png", "/IMG-last.jpg"}));
  EXPECT_EQ(text(*reply, "search_scope"), "filenames");

  // Pages of one: the object inside the trashed folder is skipped but still advances the cursor.
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    auto page = catalogSearch(ix_, "files", {{"query", "img"}, {"limit", "1"}, {"cursor", cursor}});
    ASSERT_TRUE(page) << page.error().text();
    auto got = paths(*page);
    seen.insert(seen.end(), got.begin(), got.end());
    cursor = text(*page, "next_cursor");
    // Guards against a cursor that stands still, for instance at the skipped object.
    ASSERT_LT(++pages, 10);
  } while (!cursor.empty());
  EXPECT_EQ(seen, paths(*reply));

  struct row {
    queryValues values;
    std::string error;
  };
  // Queries may be up to 256 bytes after trimming, and a search page holds at most 1000 rows. The
  // loop above ended with an empty cursor, so the last row here sends "x", which is no cursor at
  // all.
  std::vector<row> rows = {
      {{{"query", "   "}}, "enter a search query"},
      {{{"query", std::string(257, 'a')}}, "enter a search query"},
      {{{"query", "a"}, {"limit", "1001"}}, "invalid page size"},
      {{{"query", "a"}, {"limit", "0"}}, "invalid page size"},
      {{{"query", "b"}, {"cursor", cursor.empty() ? "x" : cursor}}, std::string(kCursorChanged)},
  };
  // A genuine cursor, made for "img" and then used with "jpg": the search text is part of what a
  // cursor is bound to.
  auto other = catalogSearch(ix_, "files", {{"query", "img"}, {"limit", "1"}});
  ASSERT_TRUE(other);
  rows.push_back(
      {{{"query", "jpg"}, {"cursor", text(*other, "next_cursor")}}, std::string(kCursorChanged)});
  for (const auto& r : rows) {
    auto got = catalogSearch(ix_, "files", r.values);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().text(), r.error);
  }
  // The longest accepted query; it succeeds even though nothing matches.
  EXPECT_TRUE(catalogSearch(ix_, "files", {{"query", std::string(256, 'a')}}));
}

// The name column against a plain model under puts out of order, replacements and removals
// across many blocks: every name readable, every search in creation order and resumable.
TEST(CatalogNamesTest, MatchesAPlainScanAcrossBlocks) {
  struct model {
    std::string lower;
    bool backups = false;
    bool trash = false;
  };
  catalogNames names;
  // The map iterates by ascending number, so filtering it directly gives the expected matches in
  // creation order.
  std::map<uint64_t, model> want;
  // A fixed seed makes each run repeat the same sequence, so a failure can be reproduced.
  uint32_t state = 12345;
  auto next = [&state](uint32_t n) {
    // The unsigned arithmetic wraps by definition. The low bits of such a generator repeat
    // quickly, so they are shifted out before the remainder is taken.
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  // The stems cover shared prefixes, multi-byte UTF-8 text and no stem at all. Each name then ends
  // in digits, so none is empty.
  const char* kStems[] = {"img_", "notes-", "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe ", "a", ""};
  // Applies the same change to the column and the model. Putting an existing number replaces its
  // name and both flags.
  auto put = [&](uint64_t seq) {
    model m{std::string(kStems[next(5)]) + std::to_string(next(100000)), next(4) == 0,
            next(5) == 0};
    names.put(seq, m.lower, m.backups, m.trash);
    want[seq] = m;
  };
  // Mostly ascending numbers, as objects are created, with some below the first block's first.
  for (uint64_t seq = 1000; seq < 6000; ++seq) put(seq);
  for (uint64_t seq = 999; seq > 900; seq -= 3) put(seq);
  for (int i = 0; i < 3000; ++i) {
    // Numbers run from 900 to 6099, so the rounds hit existing entries, gaps below 1000 and new
    // numbers past the end. Removing a number that is absent must be harmless on both sides.
    uint64_t seq = 900 + next(5200);
    if (next(3) == 0) {
      names.remove(seq);
      want.erase(seq);
    } else {
      put(seq);  // a new object or a rename in place
    }
  }
  // Emptying a whole stretch drops its blocks.
  for (uint64_t seq = 2000; seq < 3500; ++seq) {
    names.remove(seq);
    want.erase(seq);
  }
  ASSERT_EQ(names.size(), want.size());
  for (const auto& [seq, m] : want) ASSERT_EQ(names.lower(seq), m.lower) << seq;
  // Names here are never empty, so an empty answer can only mean that the number has no entry.
  EXPECT_EQ(names.lower(2500), "");

  // The needle "5a" occurs in no single name, since digits come last. It could match only across
  // the end of one name and the start of the next, so its expected list is empty.
  for (std::string needle : {"img_1", "7", "\xd1\x84\xd0\xbe", "notes-99", "a1", "5a"}) {
    for (bool backups : {false, true}) {
      std::vector<uint64_t> expect;
      for (const auto& [seq, m] : want) {
        if (m.backups == backups && !m.trash && m.lower.find(needle) != std::string::npos) {
          expect.push_back(seq);
        }
      }
      std::vector<uint64_t> got;
      // Returning true keeps the scan going, so this pass collects all matches in one call.
      names.forEachMatch(0, backups, needle, [&](uint64_t seq) {
        got.push_back(seq);
        return true;
      });
      ASSERT_EQ(got, expect) << needle;
      // Resumed after any match, in pages of seven, the scan gives the rest in order.
      std::vector<uint64_t> paged;
      // The start position is exclusive: passing the last number seen continues after it, without
      // repeating it.
      uint64_t after = 0;
      for (;;) {
        size_t before = paged.size();
        names.forEachMatch(after, backups, needle, [&](uint64_t seq) {
          paged.push_back(seq);
          // False after the seventh match of a call ends that page.
          return paged.size() - before < 7;
        });
        // A call that adds nothing means the end was reached; this is the loop's exit.
        if (paged.size() == before) break;
        after = paged.back();
      }
      EXPECT_EQ(paged, expect) << needle;
    }
  }
  // No match spans two names, and a NUL never matches.
  int spans = 0;
  // The length of 2 keeps the NUL in the needle. The comma expression counts the hit and still
  // returns true, so the scan would go on through all matches.
  names.forEachMatch(0, false, std::string("1\0", 2), [&](uint64_t) { return ++spans, true; });
  EXPECT_EQ(spans, 0);
}

TEST(CatalogTrashTest, ListsTopsInPagesOfAThousand) {
  catalogIndex ix;
  indexBuilder b(ix);
  // The folder is one trash item; the file inside it is not listed separately.
  std::string top = b.trashed("root:files", "gone", true, "/gone");
  b.add(top, "inside.txt", false, 1);
  // Together with /gone this makes 1001 items in files, one more than a page holds.
  for (int i = 0; i < 1000; ++i) {
    b.trashed("root:files", "f" + std::to_string(i), false, "/f" + std::to_string(i));
  }
  b.trashed("root:backups", "other", false, "/other", "backups");
  // The requested limit of 5 has no effect: the page still holds 1000 rows.
  auto first = catalogTrashList(ix, "files", {{"limit", "5"}});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->find("objects")->asArray().size(), 1000u);
  // Items come in creation order and are shown under their original path; the location in the
  // trash is a separate field.
  EXPECT_EQ(paths(*first).front(), "/gone");
  EXPECT_EQ(first->find("objects")->asArray()[0].find("trash_path")->asString(),
            "/.marrowick-trash/" + top);
  EXPECT_TRUE(first->find("truncated")->asBool());
  auto second = catalogTrashList(ix, "files", {{"cursor", text(*first, "next_cursor")}});
  ASSERT_TRUE(second) << second.error().text();
  // Only the 1001st item is left for the second page; the item from backups does not slip in.
  EXPECT_EQ(paths(*second), std::vector<std::string>{"/f999"});
  EXPECT_EQ(text(*second, "next_cursor"), "");
  // The cursor is bound to its area as well, so one from files is refused for backups.
  auto wrong = catalogTrashList(ix, "backups", {{"cursor", text(*first, "next_cursor")}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), std::string(kCursorChanged));
}

TEST(CatalogConflictNameTest, MarksTheSourceAndStaysAName) {
  EXPECT_EQ(conflictName("x.jpg", "Ann's phone", 1), "x (conflict from Ann's phone).jpg");
  // The number is added from the second attempt on, inside the brackets, so that the extension
  // stays last.
  EXPECT_EQ(conflictName("x.jpg", "Ann's phone", 2), "x (conflict from Ann's phone 2).jpg");
  // Both kinds of slash in the source become dashes, otherwise the result would not be a single
  // name.
  EXPECT_EQ(conflictName("notes", "a/b\\c", 1), "notes (conflict from a-b-c)");
  // A leading dot does not start an extension, so the marker goes at the end.
  EXPECT_EQ(conflictName(".profile", "pc", 1), ".profile (conflict from pc)");
  // The name has 254 bytes and the marker adds 19, giving 273, which is over the limit of 255. The
  // stem has to be shortened, while marker and extension stay whole.
  std::string long_name = std::string(250, 'n') + ".jpg";
  std::string cut = conflictName(long_name, "pc", 1);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(" (conflict from pc).jpg")) << cut;
}

TEST(CatalogPosterTest, AnswersWithoutAPosterMaker) {
  struct row {
    std::string path, cid;
    int64_t size;
    std::string status;  // "" when an error is expected
  };
  // The extension is compared without regard to case and read from the last path component, so the
  // folder in /v.mov/clip does not make it a video. An empty file or an invalid content ID is an
  // error even with a video name.
  std::vector<row> rows = {
      {"/v/clip.MP4", kCid, 10, "unavailable"}, {"/v/clip.webm", kCid, 10, "unavailable"},
      {"/v/clip.avi", kCid, 10, "unavailable"}, {"/v/notes.txt", kCid, 10, "unsupported"},
      {"/v.mov/clip", kCid, 10, "unsupported"}, {"/v/clip.mov", kCid, 0, ""},
      {"/v/clip.mov", "not-a-cid", 10, ""},
  };
  for (const auto& r : rows) {
    auto reply = videoPosterUnavailable(r.path, r.cid, r.size);
    if (r.status.empty()) {
      ASSERT_FALSE(reply) << r.path;
      EXPECT_EQ(reply.error().text(), "marrowick.file.not_found");
      // An error has no reply to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(reply) << r.path;
    EXPECT_EQ(reply->find("status")->asString(), r.status) << r.path;
    EXPECT_EQ(reply->find("retry_after")->toInt64().value_or(0), 300);
    // The content ID is included just for videos; an unsupported file gets a status and a retry
    // time without it.
    EXPECT_EQ(reply->find("content_id") != nullptr, r.status == "unavailable");
  }
}

}  // namespace
}  // namespace catalog
