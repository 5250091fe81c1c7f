// Many devices of several members issuing requests at once: no deadlock between the service lock
// and the drive locks, and the re-checks after a released lock hold.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalogs.h"
#include "platform/fs.h"
#include "protocol_fixture.h"

namespace protocol::testing {
namespace {

class ConcurrencyTest : public serviceFixture {
 protected:
  // A member with a phone, a second phone and a desktop; gives the three devices.
  std::vector<std::unique_ptr<testDevice>> household(int n) {
    std::vector<std::unique_ptr<testDevice>> devices;
    auto admin = std::make_unique<testDevice>();
    EXPECT_TRUE(claim(*admin).ok());
    for (int m = 0; m < n; m++) {
      std::unique_ptr<testDevice> phone;
      if (m == 0) {
        phone = std::move(admin);
      } else {
        phone = std::make_unique<testDevice>();
        outcome inv = call(*devices.front(), "household.invite");
        EXPECT_TRUE(call(*phone, "member.accept",
                         {{"request_id", inv.text("request_id")},
                          {"secret", inv.text("secret")},
                          {"label", "phone"},
                          {"platform", "android"},
                          {"display_name", "member " + std::to_string(m)}})
                        .ok());
      }
      auto second = std::make_unique<testDevice>();
      auto desk = std::make_unique<testDevice>();
      EXPECT_TRUE(enrollDevice(*phone, *second, "ios").ok());
      EXPECT_TRUE(enrollDevice(*phone, *desk, "desktop").ok());
      devices.push_back(std::move(phone));
      devices.push_back(std::move(second));
      devices.push_back(std::move(desk));
    }
    return devices;
  }
};

TEST_F(ConcurrencyTest, ManyDevicesAtOnce) {
  auto devices = household(3);
  std::string victim_member = call(*devices[3], "identity.get").text("user_id");
  std::string revoked_device = call(*devices[1], "identity.get").text("device_id");

  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (size_t d = 0; d < devices.size(); d++) {
    threads.emplace_back([&, d] {
      static const char* kOps[] = {"profile_get", "devices.list", "health", "content.state"};
      for (int i = 0; i < 40; i++) {
        platform::http::recordedResponse w;
        handleSigned(*svc_, devices[d]->sign(kOps[i % 4], {}), w);
        if (w.statusCode() == 200) succeeded++;
      }
    });
  }
  // Meanwhile the administrator suspends a member and revokes one of its own devices: both wait
  // for drive locks with the service lock released.
  threads.emplace_back([&] {
    platform::http::recordedResponse suspend, revoke;
    handleSigned(*svc_, devices[0]->sign("household.suspend", {{"user_id", victim_member}}),
                 suspend);
    EXPECT_EQ(suspend.statusCode(), 200) << suspend.body();
    handleSigned(*svc_, devices[2]->sign("devices.revoke", {{"device_id", revoked_device}}),
                 revoke);
    EXPECT_EQ(revoke.statusCode(), 200) << revoke.body();
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(succeeded.load(), 0);

  // The suspended member's devices and the revoked device are refused from now on.
  for (size_t d : {1, 3, 4, 5}) {
    EXPECT_EQ(call(*devices[d], "profile_get").code(), "device access revoked or not enrolled")
        << d;
  }
  EXPECT_TRUE(call(*devices[6], "profile_get").ok());
  // What was saved loads again.
  auto reloaded = core::loadState(svc_->statePath(), "node-1");
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ(reloaded->users.at(victim_member).state, "suspended");
}

// A latch a node call waits on, and the signal that the call has started.
class gate {
 public:
  // Called inside the node call: reports that it started, then waits for open() (at most 20 s,
  // so that a fault shows as a failure, not a hang).
  void pass() {
    entered_.set_value();
    opened_.wait_for(std::chrono::seconds(20));
  }
  void waitEntered() { entered_future_.wait(); }
  void open() { opened_promise_.set_value(); }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> opened_promise_;
  std::shared_future<void> opened_ = opened_promise_.get_future().share();
};

class ClaimConcurrencyTest : public serviceFixture {
 protected:
  void SetUp() override {
    serviceFixture::SetUp();
    ASSERT_TRUE(claim(admin_).ok());
    outcome inv = call(admin_, "household.invite");
    values_ = {{"request_id", inv.text("request_id")},
               {"secret", inv.text("secret")},
               {"label", "Bob's phone"},
               {"platform", "android"},
               {"display_name", "Bob"}};
  }

  // Waits (at most 20 s) until `done`, called with the service lock held, is true.
  // REQUIRES: `done` asserts the lock (the analysis cannot see that it runs under it).
  void waitUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        platform::mutexGuard lock(svc_->mu);
        if (done()) return;
      }
      std::this_thread::yield();
    }
    ADD_FAILURE() << "waited 20 s in vain";
  }

  std::string bobId() {
    platform::mutexGuard lock(svc_->mu);
    return svc_->st.invitations.at(values_["request_id"]).user_id;
  }

  testDevice admin_, bob_;
  std::map<std::string, std::string> values_;
};

TEST_F(ClaimConcurrencyTest, ProvisioningDoesNotHoldUpTheHousehold) {
  gate provisioning;
  node_.on_provision = [&](core::user&) { provisioning.pass(); };
  auto claimed =
      std::async(std::launch::async, [&] { return call(bob_, "member.accept", values_); });
  provisioning.waitEntered();

  // Other members' requests are answered while the claim's node work runs, and the same claim
  // is not run twice at once.
  EXPECT_TRUE(call(admin_, "profile_get").ok());
  EXPECT_TRUE(call(admin_, "profile_set", {{"display_name", "Ann A"}}).ok());
  EXPECT_EQ(call(admin_, "household.members").data().find("members")->asArray().size(), 2u);
  EXPECT_EQ(call(bob_, "member.accept", values_).code(), "node busy; retry shortly");
  EXPECT_EQ(claimed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  provisioning.open();
  outcome joined = claimed.get();
  ASSERT_TRUE(joined.ok()) << joined.code();
  EXPECT_EQ(node_.provisions, 2);  // the administrator's claim and Bob's, once
  EXPECT_TRUE(call(bob_, "profile_get").ok());
  EXPECT_NE(node_.mirrored(joined.text("user_id")).find("\"state\":\"active\""), std::string::npos);
}

TEST_F(ClaimConcurrencyTest, ASuspensionDuringTheClaimWinsOnTheNodeToo) {
  gate provisioning;
  node_.on_provision = [&](core::user&) { provisioning.pass(); };
  auto claimed =
      std::async(std::launch::async, [&] { return call(bob_, "member.accept", values_); });
  provisioning.waitEntered();
  std::string bob_id = bobId();
  // The suspension takes effect at once and publishes after the claim's own publication.
  auto suspended = std::async(std::launch::async, [&] {
    return call(admin_, "household.suspend", {{"user_id", bob_id}});
  });
  waitUntil([&] {
    svc_->mu.assertHeld();
    return svc_->st.users.at(bob_id).state == "suspended";
  });
  provisioning.open();
  EXPECT_EQ(claimed.get().code(), "claim requires local repair");
  EXPECT_TRUE(suspended.get().ok());
  EXPECT_EQ(call(bob_, "profile_get").code(), "device access revoked or not enrolled");
  std::vector<std::string> states;
  for (const auto& u : node_.publications()) {
    if (u.id == bob_id) states.push_back(u.state);
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "suspended");
  EXPECT_EQ(std::count(states.begin(), states.end(), "active"), 0);
}

TEST_F(ClaimConcurrencyTest, AnIssuerDemotedDuringTheClaimStopsIt) {
  gate provisioning;
  node_.on_provision = [&](core::user&) { provisioning.pass(); };
  auto claimed =
      std::async(std::launch::async, [&] { return call(bob_, "member.accept", values_); });
  provisioning.waitEntered();
  std::string bob_id = bobId();
  {
    platform::mutexGuard lock(svc_->mu);
    for (auto& [id, u] : svc_->st.users) u.admin = false;
  }
  provisioning.open();
  EXPECT_EQ(claimed.get().code(), "invitation issuer is no longer authorized");
  platform::mutexGuard lock(svc_->mu);
  EXPECT_EQ(svc_->st.users.at(bob_id).state, "provisioning");
  EXPECT_EQ(svc_->st.invitations.at(values_["request_id"]).state, "reserved");
}

TEST_F(ClaimConcurrencyTest, PublishingARecordDoesNotHoldUpTheHouseholdAndKeepsOrder) {
  testDevice second;
  ASSERT_TRUE(enrollDevice(admin_, second, "ios").ok());
  ASSERT_TRUE(call(bob_, "member.accept", values_).ok());
  std::string admin_id = call(admin_, "identity.get").text("user_id");

  gate publishing;
  std::atomic<bool> first{true};
  node_.on_identity = [&](core::user& u) {
    if (u.display_name == "Ann 1" && first.exchange(false)) publishing.pass();
  };
  auto one = std::async(std::launch::async, [&] {
    return call(admin_, "profile_set", {{"display_name", "Ann 1"}});
  });
  publishing.waitEntered();
  // Another member and the same member's other device are answered meanwhile; the newer
  // record waits for the older one's publication and is published after it.
  EXPECT_TRUE(call(bob_, "profile_get").ok());
  auto two = std::async(std::launch::async, [&] {
    return call(second, "profile_set", {{"display_name", "Ann 2"}});
  });
  waitUntil([&] {
    svc_->mu.assertHeld();
    return svc_->st.users.at(admin_id).display_name == "Ann 2";
  });
  publishing.open();
  EXPECT_TRUE(one.get().ok());
  EXPECT_TRUE(two.get().ok());
  std::vector<std::string> names;
  for (const auto& u : node_.publications()) {
    if (u.id == admin_id) names.push_back(u.display_name);
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "Ann 2");
  EXPECT_NE(node_.mirrored(admin_id).find("Ann 2"), std::string::npos);
}

// A catalog whose every folder exists; listings are empty.
class openCatalogs : public core::catalogs {
 public:
  platform::result<std::string> migrate(const core::user&) override { return std::string("c"); }
  void requestPublish(const core::user&) override {}
  platform::result<json::value> entry(const core::user&, std::string_view,
                                      const std::map<std::string, std::string>&) override {
    json::value out;
    out["objects"] = json::array{};
    return out;
  }
  platform::result<std::string> folderID(const core::user&, std::string_view) override {
    return std::string("n0");
  }
};

// Chunks of one upload sent at once from several threads land exactly once each, in order, while
// another device's upload and plain requests go on beside them.
TEST_F(ConcurrencyTest, ChunksOfOneUploadStayInOrderWhileOthersProceed) {
  openCatalogs catalogs;
  svc_->catalog = &catalogs;
  auto devices = household(1);
  call(*devices[0], "drive_list");
  svc_->tasks.wait();
  constexpr int kChunks = 8;
  constexpr size_t kChunkBytes = 4096;
  auto begin = [&](testDevice& d, const std::string& name) {
    outcome o =
        call(d, "upload_begin", {{"name", name}, {"size", std::to_string(kChunks * kChunkBytes)}});
    EXPECT_TRUE(o.ok()) << o.code();
    return o.text("upload_id");
  };
  std::string mine = begin(*devices[0], "a.bin");
  std::string theirs = begin(*devices[2], "b.bin");

  std::atomic<int> accepted_writes{0};
  std::vector<std::thread> threads;
  // Four senders race for every offset of the first upload: exactly one write per offset wins.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int c = 0; c < kChunks; ++c) {
        std::string chunk(kChunkBytes, static_cast<char>('a' + c));
        for (int attempt = 0; attempt < 200; ++attempt) {
          outcome o = callWithChunk(
              *devices[0], "upload_write",
              {{"upload_id", mine}, {"offset", std::to_string(c * kChunkBytes)}}, chunk);
          if (o.ok()) accepted_writes++;
          if (o.ok() || o.code() == "invalid upload offset or size") break;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int c = 0; c < kChunks; ++c) {
      EXPECT_TRUE(
          callWithChunk(*devices[2], "upload_write",
                        {{"upload_id", theirs}, {"offset", std::to_string(c * kChunkBytes)}},
                        std::string(kChunkBytes, 'z'))
              .ok());
      EXPECT_TRUE(call(*devices[1], "identity.get").ok());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted_writes.load(), kChunks);
  auto bytes = platform::readFile(svc_->stagedPath(mine));
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), kChunks * kChunkBytes);
  for (int c = 0; c < kChunks; ++c) {
    EXPECT_EQ(bytes->substr(c * kChunkBytes, kChunkBytes),
              std::string(kChunkBytes, static_cast<char>('a' + c)));
  }
  platform::mutexGuard lock(svc_->mu);
  EXPECT_EQ(svc_->uploads.records().at(mine).offset, static_cast<int64_t>(kChunks * kChunkBytes));
  EXPECT_EQ(svc_->uploads.records().at(theirs).offset, static_cast<int64_t>(kChunks * kChunkBytes));
}

}  // namespace
}  // namespace protocol::testing
