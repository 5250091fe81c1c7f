// The publishing schedule on a pinned clock: when a publish is due (quiet period, maximum delay,
// cool-down and back-off, early requests), the back-off of failed publishes and its log line, the
// worker's wake signal and how long the worker sleeps between passes.

#include <thread>

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "catalog/catalog_publish.h"
#include "catalog/catalog_runtime.h"
#include "catalog/catalog_worker.h"
#include "platform/clock.h"
#include "platform/wake_signal.h"

namespace catalog {
namespace {

namespace hp = platform::hprose;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1800000000;

TEST(PublishScheduleTest, WhenAPublishIsDue) {
  struct row {
    const char* what;
    userCatalog::publishState state;
    int64_t now;
    int64_t due;
  };
  using ps = userCatalog::publishState;
  for (const row& r : std::vector<row>{
           {"clean", ps{}, kT0, 0},
           {"clean with a back-off pending", ps{0, 0, kT0 + 60, 3, false}, kT0, 0},
           {"one change", ps{kT0, kT0, 0, 0, false}, kT0, kT0 + 2},
           {"changes for 27 s", ps{kT0, kT0 + 27, 0, 0, false}, kT0 + 27, kT0 + 29},
           {"changes for 29 s", ps{kT0, kT0 + 29, 0, 0, false}, kT0 + 29, kT0 + 30},
           {"cooling down", ps{kT0, kT0, kT0 + 20, 0, false}, kT0, kT0 + 20},
           {"cool-down over", ps{kT0, kT0, kT0 + 1, 0, false}, kT0, kT0 + 2},
           {"requested", ps{kT0, kT0, 0, 0, true}, kT0 + 1, kT0 + 1},
           {"requested while backing off", ps{kT0, kT0, kT0 + 40, 4, true}, kT0 + 1, kT0 + 40},
       }) {
    EXPECT_EQ(publishDueAt(r.state, r.now), r.due) << r.what;
  }
}

TEST(PublishScheduleTest, BackOffDoublesUpToFiveMinutes) {
  std::vector<int64_t> got;
  for (int64_t earlier = 0; earlier < 9; ++earlier) got.push_back(publishBackoff(earlier));
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

// A node that refuses every call (and a node executable that does not exist, so logins fail).
class refusingCaller : public hp::caller {
 public:
  platform::result<hp::value> call(std::string_view method, const hp::list&) override {
    return platform::fail(std::string(method) + " refused");
  }
};

class PublishScheduleRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setNowForTest(kT0);
    core::config cfg;
    cfg.state_dir = dir_.path();
    cfg.tarnvel_root = dir_.path();
    cfg.tarnvel_binary = dir_.file("no-such-node");
    cfg.upstream = "http://127.0.0.1:1/";
    node_ = std::make_unique<node::runtimeImpl>(
        cfg, std::make_unique<node::nodeRpc>(std::make_unique<refusingCaller>(),
                                             std::make_unique<refusingCaller>()));
    rt_ = std::make_unique<catalogRuntime>(*node_);
    member_.id = "member-1";
    member_.catalog_mid = "catalog-mid";
  }
  void TearDown() override { platform::setNowForTest(std::nullopt); }

  userCatalog& catalog() { return rt_->catalogOf(member_); }

  // Runs publishDueCatalogs at `now`, giving its result and what it logged.
  std::pair<int64_t, std::string> passAt(int64_t now) {
    platform::setNowForTest(now);
    ::testing::internal::CaptureStderr();
    int64_t due = publishDueCatalogs(*rt_);
    return {due, ::testing::internal::GetCapturedStderr()};
  }

  platform::tempDir dir_;
  std::unique_ptr<node::runtimeImpl> node_;
  std::unique_ptr<catalogRuntime> rt_;
  core::user member_;
};

TEST_F(PublishScheduleRuntimeTest, SingleChangesAndStreamsOfChangesBecomeDueOnTime) {
  // One change: due 2 s later, not before.
  catalog().markDirty();
  EXPECT_EQ(passAt(kT0 + 1).first, kT0 + 2);
  EXPECT_EQ(catalog().publishing().failures, 0);

  // A change every second keeps pushing the quiet period until 30 s after the first change.
  core::user streaming;
  streaming.id = "member-2";
  streaming.catalog_mid = "stream-mid";
  userCatalog& stream = rt_->catalogOf(streaming);
  int64_t first_due_now = 0;
  for (int64_t t = kT0; t <= kT0 + 40 && first_due_now == 0; ++t) {
    platform::setNowForTest(t);
    if (t < kT0 + 30) stream.markDirty();
    if (stream.publishDue() <= t) first_due_now = t;
  }
  EXPECT_EQ(first_due_now, kT0 + 30);
  EXPECT_EQ(stream.publishing().dirty_since, kT0);
}

TEST_F(PublishScheduleRuntimeTest, FailedPublishesBackOffAndAreLogged) {
  catalog().markDirty();
  int64_t now = kT0 + 2;
  struct attempt {
    int64_t failures;
    int64_t wait;  // seconds until the next attempt
  };
  for (const attempt& a : std::vector<attempt>{
           {1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 80}, {6, 160}, {7, 300}, {8, 300}}) {
    // Nothing is tried before the back-off has passed.
    if (a.failures > 1) {
      auto early = passAt(now - 1);
      EXPECT_EQ(early.first, now);
      EXPECT_EQ(early.second, "");
      EXPECT_EQ(catalog().publishing().failures, a.failures - 1);
    }
    auto [due, log] = passAt(now);
    EXPECT_EQ(catalog().publishing().failures, a.failures);
    EXPECT_EQ(due, now + a.wait) << a.failures;
    EXPECT_NE(log.find("Marrowick catalog backup failed; retrying failures=" +
                       std::to_string(a.failures) + " error=\"Tarnvel identity operation failed\""),
              std::string::npos)
        << log;
    // The catalog stays waiting.
    EXPECT_NE(catalog().publishing().dirty_since, 0);
    now = due;
  }
}

TEST_F(PublishScheduleRuntimeTest, EarlyRequestsOnlyMoveWaitingCatalogs) {
  // A member whose catalog this process has not seen: nothing is made.
  requestPublish(*rt_, member_);
  EXPECT_TRUE(rt_->catalogList().empty());

  userCatalog& uc = catalog();
  requestPublish(*rt_, member_);
  EXPECT_FALSE(uc.publishing().requested);
  EXPECT_EQ(uc.publishDue(), 0);

  uc.markDirty();
  platform::setNowForTest(kT0 + 1);
  EXPECT_EQ(uc.publishDue(), kT0 + 2);
  requestPublish(*rt_, member_);
  EXPECT_TRUE(uc.publishing().requested);
  EXPECT_EQ(uc.publishDue(), kT0 + 1);

  // Still not before the cool-down or back-off.
  uc.updatePublishing([](userCatalog::publishState& p) { p.not_before = kT0 + 25; });
  EXPECT_EQ(uc.publishDue(), kT0 + 25);

  // A request for the member's former catalog container does not reach the present one.
  core::user former = member_;
  former.catalog_mid = "former-mid";
  uc.updatePublishing([](userCatalog::publishState& p) { p.requested = false; });
  requestPublish(*rt_, former);
  EXPECT_FALSE(uc.publishing().requested);
}

TEST(WakeSignalTest, SignalsCoalesceAndStopEndsEveryWait) {
  platform::wakeSignal wake;
  EXPECT_FALSE(wake.waitFor(0ns));
  wake.signal();
  wake.signal();
  EXPECT_TRUE(wake.waitFor(0ns));
  EXPECT_FALSE(wake.waitFor(1ms));

  std::thread sender([&wake] { wake.signal(); });
  EXPECT_TRUE(wake.waitFor(std::nullopt));
  sender.join();

  std::thread stopper([&wake] { wake.stop(); });
  EXPECT_FALSE(wake.waitFor(std::nullopt));
  stopper.join();
  EXPECT_TRUE(wake.stopped());
  EXPECT_FALSE(wake.waitFor(std::nullopt));
}

TEST(CatalogWorkerTest, SleepsUntilTheEarliestDueTimeOrRetryWithinBounds) {
  platform::setNowForTest(kT0);
  EXPECT_EQ(untilSecond(kT0), 0ns);
  EXPECT_EQ(untilSecond(kT0 - 5), 0ns);
  EXPECT_GT(untilSecond(kT0 + 3), 2s);
  EXPECT_LE(untilSecond(kT0 + 3), 3s);

  struct row {
    int64_t due;
    std::optional<std::chrono::nanoseconds> retry_in;
    std::chrono::nanoseconds wait;
  };
  for (const row& r : std::vector<row>{
           {0, std::nullopt, 1s},         // nothing waits: the next pass a second later
           {kT0 + 30, std::nullopt, 1s},  // never longer than a second
           {kT0, std::nullopt, 100ms},    // due now: not faster than every 100 ms
           {kT0 - 10, std::nullopt, 100ms},
           {0, 300ms, 300ms},  // a failed step retried sooner
           {kT0 + 30, -2s, 100ms},
       }) {
    EXPECT_EQ(workerWait(r.due, r.retry_in), r.wait) << r.due - kT0;
  }
  platform::setNowForTest(std::nullopt);
}

}  // namespace
}  // namespace catalog
