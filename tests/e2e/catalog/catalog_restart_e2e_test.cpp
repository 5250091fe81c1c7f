// The identity service and the node stand-in as real processes: a member's catalog holds a change
// that was committed but never published when the service was killed (SIGKILL); the next start
// publishes it without any device request.

#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_publish.h"
#include "catalog/catalog_runtime.h"
#include "catalog/catalog_tx.h"
#include "client/connection.h"
#include "client/profile.h"
#include "core/state.h"
#include "node/runtime_impl.h"
#include "running_household.h"

namespace catalog {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

TEST(CatalogRestartE2eTest, AChangeUnpublishedAtAKillIsPublishedByTheNextStart) {
  household::testing::runningHousehold h;
  auto started = h.start();
  ASSERT_TRUE(started) << started.error().text();

  // Ann claims the node; her first drive request creates her catalog.
  auto claimed = household::testing::run({MARROWICK_BINARY, "--profile", h.file("phone"), "--json",
                                          "enroll", h.file("setup.json"), "--platform", "ios",
                                          "--label", "Ann's phone", "--name", "Ann"});
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_EQ(claimed->status, 0) << claimed->err;
  auto phone = client::profile::load(h.file("phone"));
  ASSERT_TRUE(phone) << phone.error().text();
  auto caller = phone->openCaller(client::httpConnector());
  ASSERT_TRUE(caller) << caller.error().text();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  platform::result<json::value> listed = platform::fail("not asked");
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    listed = caller->call("drive_list");
    if (!listed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listed) << listed.error().text();

  // The service is killed; its last change was committed but not yet published.
  h.killService();
  auto st = core::loadState(h.file("state/") + std::string(core::kStateFile), h.node_id, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(st->users.size(), 1u);
  core::user ann = st->users.begin()->second;
  ASSERT_FALSE(ann.catalog_mid.empty());
  core::config cfg;
  cfg.node_id = h.node_id;
  cfg.app_id = "marrowick-household";
  cfg.tarnvel_root = h.file("node");
  cfg.tarnvel_binary = devnode::testing::devnodeBinary();
  cfg.state_dir = h.file("state");
  cfg.upstream = h.node->url() + "/";
  node::runtimeImpl node(cfg, node::newNodeRpc(cfg.upstream));
  catalogRuntime catalogs(node);
  auto committed = catalogs.writeCatalog(ann, "", "", [](catalogTx& tx) -> result<json::value> {
    RETURN_IF_ERROR(tx.ensureFolder("files", "/made before the kill"));
    return json::value();
  });
  ASSERT_TRUE(committed) << committed.error().text();
  uint64_t revision = std::stoull(committed->find("catalog_revision")->asString());
  // The session is taken now: the service logs the member in with the same files once started.
  auto sid = node.login(ann);
  ASSERT_TRUE(sid) << sid.error().text();
  auto last = lastCatalogRevision(catalogs, *sid, ann.catalog_mid);
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_LT(*last, revision);

  // Started again, the service publishes it on its own.
  auto restarted = h.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();
  deadline = std::chrono::steady_clock::now() + 20s;
  while (*last != revision && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    last = lastCatalogRevision(catalogs, *sid, ann.catalog_mid);
    ASSERT_TRUE(last) << last.error().text();
  }
  EXPECT_EQ(*last, revision);
}

}  // namespace
}  // namespace catalog
