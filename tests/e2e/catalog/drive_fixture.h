#pragma once

// A member's drive on the real node stand-in, at two levels. memberOnNode: the daemon in a
// temporary folder (with fault injection), the node runtime, one provisioned member with an empty
// catalog container, and the catalog runtime. driveFixture adds an enrolled device, the service
// record and the catalog side of the service, which restart() builds afresh as a restarted
// service would; its requests go through dispatch as a signed request's would after the envelope.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "catalog/catalog_publish.h"
#include "catalog/catalog_runtime.h"
#include "catalog/catalog_uploads.h"
#include "core/ids.h"
#include "core/service.h"
#include "devnode/test_control.h"
#include "devnode_harness.h"
#include "node/runtime_impl.h"
#include "platform/fs.h"
#include "protocol/envelope.h"
#include "protocol/operations.h"

namespace catalog::testing {

using valueMap = std::map<std::string, std::string>;

class memberOnNode : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("drive-e2e-") + test->test_suite_name() + "-" +
                                        test->name() + "-" + core::randomID().substr(0, 8));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    auto started =
        devnode::testing::devnodeProcess::start((dir_ / "root").string(), {"--test-control"});
    ASSERT_TRUE(started) << started.error().text();
    node_ = std::move(*started);
    control_ = std::make_unique<devnode::testControl>(node_->url());
    cfg_.node_id = *platform::readFile((dir_ / "root" / "devnode" / "hostid").string());
    cfg_.app_id = "marrowick-household";
    cfg_.tarnvel_root = (dir_ / "root").string();
    cfg_.tarnvel_binary = devnode::testing::devnodeBinary();
    cfg_.state_dir = (dir_ / "state").string();
    cfg_.upstream = node_->url() + "/";
    ASSERT_TRUE(platform::makeDirectories(cfg_.state_dir, 0700));
    runtime_ = std::make_unique<node::runtimeImpl>(cfg_, newRpc());
    ASSERT_TRUE(runtime_->prepare());

    member_.id = "member-drive-000000000000000000000000000000";
    member_.state = "provisioning";
    ASSERT_TRUE(runtime_->provision(member_));
    member_.state = "active";
    auto sid = runtime_->login(member_);
    ASSERT_TRUE(sid);
    auto mid = runtime_->rpc().vcCreate(*sid, cfg_.app_id, "marrowick.catalog/v1",
                                        "catalog:" + member_.id, 2, cfg_.private_right);
    ASSERT_TRUE(mid) << mid.error().text();
    member_.catalog_mid = *mid;
    catalogs_ = std::make_unique<catalogRuntime>(*runtime_);
  }
  void TearDown() override {
    node_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The node RPC record the runtime uses; a test may give its calls other time limits.
  virtual std::unique_ptr<node::nodeRpc> newRpc() { return node::newNodeRpc(cfg_.upstream); }

  // Content on the node, given its bytes.
  std::string addContent(const std::string& bytes) {
    std::string local = (dir_ / ("c" + std::to_string(files_++))).string();
    EXPECT_TRUE(platform::atomicBytes(local, bytes));
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid);
    auto cid = runtime_->rpc().ipfsAdd(*sid, local);
    EXPECT_TRUE(cid) << cid.error().text();
    return cid ? *cid : "";
  }

  // The node's reference counts of the catalog container's content (those above zero).
  std::map<std::string, int64_t> nodeCounts() {
    std::map<std::string, int64_t> out;
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid);
    auto refs = runtime_->rpc().vcGetRef(*sid, member_.catalog_mid);
    EXPECT_TRUE(refs) << refs.error().text();
    if (refs && refs->isMap()) {
      for (const auto& e : refs->asMap()) {
        int64_t n = platform::hprose::number(e.val);
        if (n != 0) out[catalogString(e.key)] = n;
      }
    }
    return out;
  }

  // The revision of the member's published catalog version.
  uint64_t published() {
    auto sid = runtime_->login(member_);
    EXPECT_TRUE(sid);
    auto rev = lastCatalogRevision(*catalogs_, *sid, member_.catalog_mid);
    EXPECT_TRUE(rev) << rev.error().text();
    return rev ? *rev : 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<devnode::testing::devnodeProcess> node_;
  std::unique_ptr<devnode::testControl> control_;
  core::config cfg_;
  std::unique_ptr<node::runtimeImpl> runtime_;
  core::user member_;
  std::unique_ptr<catalogRuntime> catalogs_;
  int files_ = 0;
};

class driveFixture : public memberOnNode {
 protected:
  static constexpr char kKey[] = "device-key-of-the-drive-fixture-phone";
  static constexpr char kDevice[] = "device-1";

  void SetUp() override {
    memberOnNode::SetUp();
    if (HasFatalFailure()) return;
    member_.devices[kDevice] = deviceOf(kDevice, kKey);
    core::state st;
    st.node_id = cfg_.node_id;
    st.users[member_.id] = member_;
    svc_ = std::make_unique<core::service>(cfg_, "", std::move(st), "");
    svc_->node = runtime_.get();
    restart();
  }
  void TearDown() override {
    if (svc_) svc_->tasks.wait();
    memberOnNode::TearDown();
  }

  static core::device deviceOf(const std::string& id, const std::string& key) {
    core::device d;
    d.id = id;
    d.label = "Ann's " + id;
    d.public_key = key;
    d.state = "active";
    return d;
  }

  // A catalog side that has never seen the catalog, as after a restart of the service.
  void restart() {
    platform::mutexGuard lock(svc_->mu);
    svc_->catalog = nullptr;
    svc_->commits = nullptr;
    drive_.reset();
    commits_.reset();
    catalogs_ = std::make_unique<catalogRuntime>(*runtime_);
    drive_ = std::make_unique<driveCatalogs>(*catalogs_);
    commits_ = std::make_unique<catalogUploads>(*catalogs_);
    svc_->catalog = drive_.get();
    svc_->commits = commits_.get();
  }

  // One operation as the device holding `key` sends it.
  protocol::operationResult call(const std::string& op, valueMap values, std::string chunk = "",
                                 const std::string& key = kKey) {
    protocol::request r;
    r.op = op;
    r.nonce = "nonce-" + std::to_string(++nonces_);
    r.values = std::move(values);
    r.chunk = std::move(chunk);
    platform::mutexGuard lock(svc_->mu);
    return protocol::dispatch(*svc_, key, r);
  }
  platform::json::value ok(const std::string& op, valueMap values, std::string chunk = "") {
    auto reply = call(op, std::move(values), std::move(chunk));
    EXPECT_TRUE(reply) << op << ": " << reply.error().text();
    return reply ? *reply : platform::json::value();
  }
  std::string errorOf(const std::string& op, valueMap values, std::string chunk = "",
                      const std::string& key = kKey) {
    auto reply = call(op, std::move(values), std::move(chunk), key);
    return reply ? "ok" : reply.error().text();
  }

  std::unique_ptr<core::service> svc_;
  std::unique_ptr<driveCatalogs> drive_;
  std::unique_ptr<catalogUploads> commits_;
  std::atomic<int> nonces_ = 0;  // requests of several threads take their nonces here
};

}  // namespace catalog::testing
