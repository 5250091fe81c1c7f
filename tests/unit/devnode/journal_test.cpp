/*
 * Drives the journal through open, append, snapshot and reopen, where open fills a contents with
 * the newest snapshot's state and the changes appended after it. Nothing but the files under the
 * path carries over between opens. The tests also edit the log folder directly to imitate
 * leftovers and damage.
 */
#include "devnode/journal.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "platform/fs.h"

namespace devnode {
namespace {

platform::json::value change(int n) {
  platform::json::object o;
  o["n"] = n;
  return o;
}

TEST(JournalTest, ReplaysChangesAfterTheSnapshot) {
  platform::tempDir dir;
  std::string path = dir.file("j");
  {
    journal::contents c;
    auto j = journal::open(path, &c);
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_TRUE(c.state.isNull());
    EXPECT_TRUE(c.changes.empty());
    ASSERT_TRUE((*j)->append(change(1)));
    ASSERT_TRUE((*j)->append(change(2)));
    EXPECT_EQ((*j)->changesSinceSnapshot(), 2u);
    platform::json::object state;
    state["through"] = 2;
    // The snapshot stands for changes 1 and 2, so the count drops from 2 to 0 and only change 3 is
    // replayed on reopening.
    ASSERT_TRUE((*j)->snapshot(state));
    EXPECT_EQ((*j)->changesSinceSnapshot(), 0u);
    ASSERT_TRUE((*j)->append(change(3)));
  }
  // A temporary file of an interrupted write is ignored and removed.
  ASSERT_TRUE(platform::atomicBytes(path + "/log/.identity-leftover", "{"));
  journal::contents c;
  auto j = journal::open(path, &c);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*c.state.find("through")->toInt64(), 2);
  ASSERT_EQ(c.changes.size(), 1u);
  EXPECT_EQ(*c.changes[0].find("n")->toInt64(), 3);
  EXPECT_FALSE(std::filesystem::exists(path + "/log/.identity-leftover"));
  // Numbering goes on after the last change.
  ASSERT_TRUE((*j)->append(change(4)));
  journal::contents again;
  // The earlier journal still exists here, so change 4 must be in the files once append returns.
  // Changes 3 and 4 both follow the snapshot.
  ASSERT_TRUE(journal::open(path, &again));
  ASSERT_EQ(again.changes.size(), 2u);
}

TEST(JournalTest, RefusesCorruptFiles) {
  platform::tempDir dir;
  std::string path = dir.file("j");
  {
    journal::contents c;
    auto j = journal::open(path, &c);
    ASSERT_TRUE(j);
    ASSERT_TRUE((*j)->append(change(1)));
    ASSERT_TRUE((*j)->append(change(2)));
  }
  // Log files are named by their zero-padded change number, so this is the second append.
  std::string second = path + "/log/00000000000000000002.json";
  ASSERT_TRUE(platform::atomicBytes(second, "{not json"));
  journal::contents c;
  EXPECT_FALSE(journal::open(path, &c));
  ASSERT_TRUE(platform::removeFile(path + "/log/00000000000000000001.json"));
  ASSERT_TRUE(platform::atomicBytes(second, "{}"));
  // A missing change in the middle means lost data: refused rather than skipped.
  EXPECT_FALSE(journal::open(path, &c));
}

}  // namespace
}  // namespace devnode
