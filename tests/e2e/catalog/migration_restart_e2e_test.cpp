// The identity service as a process, killed (SIGKILL) while it migrates a member's legacy drive
// into a catalog: the node's commits are slowed so that the kill lands between two batches of the
// import. After a restart the next request finishes the migration in the same catalog container,
// and the listing holds every legacy entry exactly once.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_migration.h"
#include "catalog/catalog_runtime.h"
#include "client/signed_request.h"
#include "core/service.h"
#include "core/state.h"
#include "devnode/test_control.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "protocol/labels.h"
#include "request_load.h"
#include "running_household.h"

namespace catalog {
namespace {

namespace json = platform::json;
namespace http = platform::http;
using namespace std::chrono_literals;

// 24 folders of 40 files and the seed folder: 1,025 catalog objects, two batches of the import
// (of 1,000 rows and of 25).
constexpr int kFilesPerFolder = 40;
constexpr int kCopies = 24;

class MigrationRestartE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = h_.start();
    ASSERT_TRUE(started) << started.error().text();
    http::clientOptions options;
    options.pinned_sha256 = h_.fingerprint;
    options.timeout = 60s;
    client_ = http::newClient(options);
    key_ = *client::deviceKey::generate();

    auto invitation = *json::parse(h_.setup_invitation);
    auto [status, binding] =
        post("setup.claim", {{"request_id", invitation.find("request_id")->asString()},
                             {"secret", invitation.find("secret")->asString()},
                             {"label", "phone"},
                             {"platform", "ios"},
                             {"display_name", "Ann"}});
    ASSERT_EQ(status, 200) << json::encodeCompact(binding);

    // The test reaches the node as the service does, with the member the service recorded.
    cfg_.upstream = h_.node->url() + "/";
    cfg_.tarnvel_root = h_.file("node");
    cfg_.tarnvel_binary = devnode::testing::devnodeBinary();
    cfg_.state_dir = h_.file("state");
    cfg_.node_id = h_.node_id;
    cfg_.app_id = "marrowick-household";
    auto st = core::loadState(h_.file("state/state.json"), h_.node_id);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(st->users.size(), 1u);
    member_ = st->users.begin()->second;
    ASSERT_TRUE(member_.catalog_mid.empty());
    runtime_ = std::make_unique<node::runtimeImpl>(cfg_, node::newNodeRpc(cfg_.upstream));
  }

  std::pair<int, json::value> post(const std::string& op,
                                   std::map<std::string, std::string> values) {
    client::signedRequest in = signNow(h_, key_, op, std::move(values));
    http::headerMap headers;
    headers.set(protocol::kKeyHeader, in.key);
    headers.set(protocol::kSignatureHeader, in.signature);
    auto answer = client_->send("POST", h_.endpoint + "/v1/request", headers, in.body);
    EXPECT_TRUE(answer) << answer.error().text();
    if (!answer) return {0, {}};
    return {answer->status, json::parse(answer->body).value_or(json::value())};
  }

  static std::string code(const json::value& reply) {
    const json::value* error = reply.find("error");
    return error != nullptr && error->find("code") != nullptr ? error->find("code")->asString()
                                                              : "";
  }

  // The legacy drive: /seed with its files, copied (by reference, cheaply) into /c0 ... /c23.
  void writeLegacyDrive() {
    auto sid = runtime_->login(member_);
    ASSERT_TRUE(sid) << sid.error().text();
    std::string work = node::runtimeImpl::workTree(member_);
    std::vector<std::string> created;
    ASSERT_TRUE(runtime_->ensureDirectory(*sid, work + "/seed", created));
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::string local = h_.file("f" + std::to_string(i));
      ASSERT_TRUE(platform::atomicBytes(local, "bytes of file " + std::to_string(i)));
      auto cid = runtime_->rpc().ipfsAdd(*sid, local);
      ASSERT_TRUE(cid) << cid.error().text();
      ASSERT_TRUE(runtime_->rpc().filesCopy(*sid, "ipfs/" + *cid,
                                            work + "/seed/f" + std::to_string(i) + ".txt"));
    }
    for (int c = 0; c < kCopies; ++c) {
      ASSERT_TRUE(runtime_->rpc().filesCopy(*sid, work + "/seed", work + "/c" + std::to_string(c)));
    }
    auto committed = runtime_->commit(*sid, member_);
    ASSERT_TRUE(committed) << committed.error().text();
  }

  // The catalog container's object count and migrated flag, read as a fresh process would.
  std::pair<size_t, bool> catalogState(const std::string& mid) {
    core::user copy = member_;
    copy.catalog_mid = mid;
    catalogRuntime reader(*runtime_);
    size_t count = 0;
    bool migrated = false;
    auto read = reader.readCatalog(copy, [&](const catalogIndex& ix) -> status {
      count = ix.objectCount();
      migrated = ix.migrated();
      return platform::ok();
    });
    EXPECT_TRUE(read) << read.error().text();
    return {count, migrated};
  }

  household::testing::runningHousehold h_;
  std::unique_ptr<http::client> client_;
  client::deviceKey key_;
  core::config cfg_;
  core::user member_;
  std::unique_ptr<node::runtimeImpl> runtime_;
};

TEST_F(MigrationRestartE2eTest, KilledMidImportCompletesWithoutDuplicatesAfterRestart) {
  writeLegacyDrive();
  if (HasFatalFailure()) return;
  constexpr size_t kObjects = (kCopies + 1) * (kFilesPerFolder + 1);

  // Every node commit waits two seconds, so the import's batches land far apart.
  devnode::testControl control(h_.node->url());
  ASSERT_TRUE(control.delay("Commit", 2000ms));
  auto [status, first] = post("drive_list", {});
  EXPECT_EQ(code(first), std::string(core::kCatalogMigrating)) << json::encodeCompact(first);

  // The service's catalog container (the node gives the same one for the same mark).
  auto sid = runtime_->login(member_);
  ASSERT_TRUE(sid) << sid.error().text();
  auto mid = runtime_->rpc().vcCreate(*sid, cfg_.app_id, std::string(kCatalogType),
                                      "catalog:" + member_.id, 2, cfg_.private_right);
  ASSERT_TRUE(mid) << mid.error().text();

  // Killed as soon as the first batch is durable: the next commit is two seconds away.
  size_t partial = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       partial == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(300ms);
    partial = catalogState(*mid).first;
  }
  h_.killService();
  auto [count, migrated] = catalogState(*mid);
  ASSERT_GT(count, 0u);
  ASSERT_LT(count, kObjects);
  ASSERT_FALSE(migrated);
  ASSERT_TRUE(control.delay("Commit", 0ms));

  auto restarted = h_.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();
  json::value page;
  for (auto deadline = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < deadline;) {
    auto [got, reply] = post("drive_list", {{"limit", "10000"}});
    if (got == 200) {
      page = reply;
      break;
    }
    ASSERT_EQ(code(reply), std::string(core::kCatalogMigrating)) << json::encodeCompact(reply);
    std::this_thread::sleep_for(200ms);
  }
  const json::value* data = page.find("data");
  ASSERT_NE(data, nullptr) << "the migration did not finish";
  EXPECT_EQ(data->find("catalog_mid")->asString(), *mid);
  EXPECT_EQ(data->find("next_cursor")->asString(), "");

  std::map<std::string, int> seen;
  for (const auto& row : data->find("objects")->asArray()) ++seen[row.find("path")->asString()];
  EXPECT_EQ(seen.size(), kObjects);
  for (const auto& [path, times] : seen) EXPECT_EQ(times, 1) << path;
  for (int c = -1; c < kCopies; ++c) {
    std::string folder = c < 0 ? "/seed" : "/c" + std::to_string(c);
    ASSERT_EQ(seen.count(folder), 1u) << folder;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      ASSERT_EQ(seen.count(folder + "/f" + std::to_string(i) + ".txt"), 1u) << folder << " " << i;
    }
  }
  EXPECT_EQ(catalogState(*mid), std::make_pair(kObjects, true));
}

}  // namespace
}  // namespace catalog
