// Devices completing their uploads, twice at once, while the catalog worker takes the same
// accepted uploads: each upload is committed exactly once (one object, one revision, one
// reference of its content on the node), and every completion answers the one commit's reply.

#include <thread>

#include "catalog/catalog_worker.h"
#include "drive_fixture.h"

namespace catalog {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

constexpr char kOtherKey[] = "device-key-of-the-race-test-laptop";
constexpr int kUploadsPerDevice = 10;

class CatalogUploadRaceTest : public testing::driveFixture {};

TEST_F(CatalogUploadRaceTest, TheWorkerAndCompletingDevicesCommitEachUploadOnce) {
  {
    platform::mutexGuard lock(svc_->mu);
    svc_->st.users.at(member_.id).devices["device-2"] = deviceOf("device-2", kOtherKey);
  }
  catalogWorker worker(*svc_, *catalogs_, *commits_);
  worker.start();

  auto device = [&](const std::string& key, const std::string& prefix) {
    for (int i = 0; i < kUploadsPerDevice; ++i) {
      std::string bytes = prefix + " upload " + std::to_string(i);
      auto begun = call("upload_begin",
                        {{"name", prefix + std::to_string(i) + ".txt"},
                         {"parent_path", "/"},
                         {"size", std::to_string(bytes.size())}},
                        "", key);
      ASSERT_TRUE(begun) << begun.error().text();
      std::string id = begun->find("upload_id")->asString();
      auto written = call("upload_write", {{"upload_id", id}, {"offset", "0"}}, bytes, key);
      ASSERT_TRUE(written) << written.error().text();
      // Two completions at once; the worker, woken by the previous commit, may take it too.
      json::value replies[2];
      std::thread second([&] {
        auto r = call("upload_complete", {{"upload_id", id}}, "", key);
        if (r) replies[1] = *r;
      });
      auto r = call("upload_complete", {{"upload_id", id}}, "", key);
      if (r) replies[0] = *r;
      second.join();
      // Whoever commits first, the others find its commit and answer it.
      for (const auto& reply : replies) {
        ASSERT_TRUE(reply.isObject()) << id;
        EXPECT_EQ(reply.find("storage_state")->asString(), "committed");
        EXPECT_EQ(reply.find("object")->find("path")->asString(),
                  "/" + prefix + std::to_string(i) + ".txt");
      }
    }
  };
  std::thread laptop(device, kOtherKey, "laptop");
  device(kKey, "phone");
  laptop.join();

  // Everything ends committed.
  for (int i = 0; i < 200; ++i) {
    bool open = false;
    {
      platform::mutexGuard lock(svc_->mu);
      for (const auto& [id, u] : svc_->uploads) open |= !u.complete;
    }
    if (!open) break;
    std::this_thread::sleep_for(50ms);
  }
  worker.stop();
  {
    platform::mutexGuard lock(svc_->mu);
    EXPECT_EQ(svc_->uploads.size(), 2u * kUploadsPerDevice);
    for (const auto& [id, u] : svc_->uploads) EXPECT_TRUE(u.complete) << u.target;
  }
  uint64_t revision = 0;
  size_t files = 0;
  ASSERT_TRUE(catalogs_->readCatalog(member_, [&](const catalogIndex& ix) -> status {
    revision = ix.revision();
    ix.forEachAfter(0, [&](uint64_t seq) {
      files += ix.objectAt(seq)->isFolder() ? 0 : 1;
      return true;
    });
    return platform::ok();
  }));
  EXPECT_EQ(files, 2u * kUploadsPerDevice);
  EXPECT_EQ(revision, 2u * kUploadsPerDevice);
  auto counts = nodeCounts();
  EXPECT_EQ(counts.size(), 2u * kUploadsPerDevice);
  for (const auto& [cid, count] : counts) EXPECT_EQ(count, 1) << cid;
}

}  // namespace
}  // namespace catalog
