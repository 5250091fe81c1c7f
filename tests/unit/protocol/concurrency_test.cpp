// Many devices of several members issuing requests at once: no deadlock between the service lock
// and the drive locks, and the re-checks after a released lock hold.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace protocol::testing
