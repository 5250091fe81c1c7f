// The state file refused by the system in the middle of a load, as a full volume refuses it: every
// request waiting for that save fails, the service turns fatal (it refuses every signed request
// after and says why in its log), nothing it acknowledged is lost, and once there is room again a
// restarted service works on.
//
// The service's file size limit stands in for the full volume: the kernel then refuses the write
// of a state file past the limit partway, as it does when the volume fills, and no privilege is
// needed to set it. The service is started by a shell that ignores SIGXFSZ, so that the refusal
// fails the write (EFBIG) instead of ending the process.

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/signed_request.h"
#include "platform/fs.h"
#include "request_load.h"
#include "running_household.h"

namespace household::testing {
namespace {

constexpr std::string_view kStorageUnavailable = "identity storage unavailable";
constexpr std::string_view kStateUnavailable =
    "identity state unavailable; restart after repairing storage";

TEST(StateFailureE2eTest, AFailedSaveUnderLoadFailsItsWaitersAndLosesNothingAcknowledged) {
  runningHousehold h;
  h.launcher = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"};
  auto started = h.start();
  ASSERT_TRUE(started) << started.error().text();
  client::deviceKey key = *client::deviceKey::generate();
  auto claimed = claimHousehold(h, key);
  ASSERT_TRUE(claimed) << claimed.error().text();

  requestLoad load(h, key, 16);
  ASSERT_TRUE(load.waitForAnswers(200, std::chrono::seconds(20)));
  // From now on the state file may grow by a few kilobytes only: the load's nonces and
  // invitations outgrow it within moments.
  const std::string state_file = h.file("state/state.json");
  rlimit limit{};
  limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(state_file) + 8192);
  limit.rlim_max = RLIM_INFINITY;
  ASSERT_EQ(::prlimit(h.service->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (load.refusals()[std::string(kStateUnavailable)] < 16 &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(load.waitForAnswers(1, std::chrono::seconds(20)));
  }
  load.stop();

  // The requests waiting for the failed save were refused, as was every one after it; none went
  // unanswered.
  std::map<std::string, int> refusals = load.refusals();
  EXPECT_GE(refusals[std::string(kStorageUnavailable)], 1);
  EXPECT_GE(refusals[std::string(kStateUnavailable)], 16);
  for (const auto& [text, count] : refusals) {
    EXPECT_TRUE(text == kStorageUnavailable || text == kStateUnavailable)
        << count << " refused with: " << text;
  }
  EXPECT_EQ(postSigned(h, signNow(h, key, "identity.get")).second, kStateUnavailable);

  // Everything acknowledged is in the file the failed save left, with no temporary file beside it.
  auto text = platform::readFile(state_file);
  ASSERT_TRUE(text);
  expectHoldsAcknowledged(*text, load, key.keyText(), "after the failed save");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(h.file("state"))) {
    names.insert(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    EXPECT_NE(name.rfind(".identity-", 0), 0u) << "a temporary file is left: " << name;
  }

  // The log says why the service refuses, and what to do.
  h.service->kill();
  auto ended = h.service->wait(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->err.find("Identity state write failed; refusing every signed request until the "
                            "service is restarted"),
            std::string::npos)
      << ended->err;
  EXPECT_NE(ended->err.find("file too large"), std::string::npos) << ended->err;

  // With room again, the restarted service has everything acknowledged and works on.
  h.launcher.clear();
  auto restarted = h.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();
  auto acked = load.acknowledged();
  ASSERT_FALSE(acked.empty());
  for (size_t i = 0; i < acked.size(); i += std::max<size_t>(1, acked.size() / 16)) {
    EXPECT_EQ(postSigned(h, acked[i].request).second, "request already used") << acked[i].op;
  }
  EXPECT_EQ(postSigned(h, signNow(h, key, "identity.get")), std::make_pair(200, std::string()));
}

}  // namespace
}  // namespace household::testing
