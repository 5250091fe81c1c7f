// The drive changed only through the `marrowick` command line, with the node stand-in and the
// identity service as real processes: mkdir, mv, cp, rm, restore and purge, each seen in the
// listing, and a command run again after its change was made but its answer lost.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "devnode/test_control.h"
#include "platform/json.h"
#include "running_household.h"

namespace household::testing {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

class DriveCliE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = h_.start();
    ASSERT_TRUE(started) << started.error().text();
    finished enrolled =
        cli({"enroll", h_.file("setup.json"), "--platform", "ios", "--name", "Ann"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    // The first drive request starts the catalog's creation; wait until it answers.
    for (int i = 0; i < 300; ++i) {
      if (cli({"raw", "drive_open"}).status == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the drive never opened";
  }

  finished cli(std::vector<std::string> args) {
    std::vector<std::string> argv = {MARROWICK_BINARY, "--profile", h_.file("phone"), "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = run(argv, std::nullopt);
    EXPECT_TRUE(done) << done.error().text();
    return done ? *done : finished{};
  }
  json::value ok(std::vector<std::string> args) {
    finished f = cli(args);
    EXPECT_EQ(f.status, 0) << args.at(0) << ": " << f.err;
    return json::parse(f.out).value_or(json::value());
  }
  // The service's code of a refused command.
  std::string refused(std::vector<std::string> args) {
    finished f = cli(args);
    EXPECT_EQ(f.status, 1) << f.out;
    auto doc = json::parse(f.err);
    const json::value* error = doc ? doc->find("error") : nullptr;
    const json::value* code = error ? error->find("code") : nullptr;
    return code != nullptr && code->isString() ? code->asString() : f.err;
  }
  // The paths of everything in Files (recursive listing), and with `trash` the trash items too.
  std::vector<std::string> everything(bool trash = false) {
    std::vector<std::string> out;
    std::vector<const char*> ops = {"drive_list"};
    if (trash) ops.push_back("trash_list");
    for (const char* op : ops) {
      json::value page = ok({"raw", op, "limit=1000"});
      const json::value* rows = page.find("objects");
      if (rows == nullptr || !rows->isArray()) {
        ADD_FAILURE() << op << ": " << json::encodeCompact(page);
        continue;
      }
      for (const json::value& row : rows->asArray()) {
        std::string p = row.find("path")->asString();
        out.push_back(std::string_view(op) == "trash_list" ? "trash " + p : p);
      }
    }
    return out;
  }
  std::string path(const json::value& reply, std::string_view key = "path") {
    const json::value* object = reply.find("object");
    const json::value* member = reply.find(key);
    if (member == nullptr && object != nullptr) member = object->find(key);
    return member != nullptr && member->isString() ? member->asString() : "";
  }

  runningHousehold h_;
};

TEST_F(DriveCliE2eTest, MkdirMvCpRmRestorePurge) {
  EXPECT_EQ(path(ok({"mkdir", "/docs/2024"})), "/docs/2024");
  json::value moved = ok({"mv", "/docs/2024", "/", "--name", "old"});
  EXPECT_EQ(path(moved, "destination_path"), "/old");
  ok({"cp", "/old", "/docs"});
  EXPECT_EQ(everything(), (std::vector<std::string>{"/docs", "/docs/old", "/old"}));

  json::value trashed = ok({"rm", "/docs/old"});
  std::string item = trashed.find("trash_path")->asString();
  json::value restored = ok({"restore", item, "--name", "back"});
  EXPECT_EQ(restored.find("path")->asString(), "/docs/back");
  ok({"rm", "/docs/back"});
  ok({"purge", item});
  EXPECT_EQ(everything(true), (std::vector<std::string>{"/docs", "/old"}));
  EXPECT_EQ(refused({"purge", item}), "trash item not found");

  // Human output says what was done.
  finished plain =
      run({MARROWICK_BINARY, "--profile", h_.file("phone"), "mkdir", "/new"}, std::nullopt)
          .value_or(finished{});
  EXPECT_EQ(plain.out, "folder /new\n");
}

// Names outside ASCII reach the drive as typed, also on Windows, which hands a program its
// arguments in UTF-16.
TEST_F(DriveCliE2eTest, NamesOutsideAsciiArriveWhole) {
  const std::string name = "/Caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac";
  EXPECT_EQ(path(ok({"mkdir", name})), name);
  EXPECT_EQ(everything(), std::vector<std::string>{name});
}

TEST_F(DriveCliE2eTest, TheSameCommandAfterALostAnswerMakesTheChangeOnce) {
  ok({"mkdir", "/a"});
  ok({"mkdir", "/b"});
  devnode::testControl control(h_.node->url());
  // The node makes the copy but its answer to the commit is lost: the command fails.
  ASSERT_TRUE(control.loseReply("Commit", 1));
  finished lost = cli({"cp", "/a", "/b"});
  EXPECT_NE(lost.status, 0);
  EXPECT_EQ(everything(), (std::vector<std::string>{"/a", "/b", "/b/a"}));
  // Run again, it answers the copy already made and copies nothing more.
  json::value again = ok({"cp", "/a", "/b"});
  EXPECT_EQ(path(again, "destination_path"), "/b/a");
  EXPECT_EQ(everything(), (std::vector<std::string>{"/a", "/b", "/b/a"}));
  // The ID was settled: the same command now is a new copy, refused.
  EXPECT_EQ(refused({"cp", "/a", "/b"}), "marrowick.file.already_exists");
}

}  // namespace
}  // namespace household::testing
