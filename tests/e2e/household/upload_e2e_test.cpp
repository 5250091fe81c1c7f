// A staged upload against the real processes: a device sends a file in chunks, the service is
// killed in the middle (SIGKILL; TerminateProcess on Windows), and after the restart the device
// resumes by its token from the acknowledged offset. The finished upload is committed into the
// drive and reads back identical through "file_read" (marrowick cat) and through a file ticket.
// "marrowick put" killed in the middle continues when run again. (Trees of files are in
// upload_tree_e2e_test.cpp.)

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/upload.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "upload_household.h"

namespace household::testing {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

constexpr int64_t kChunk = 1 << 20;

class UploadE2eTest : public uploadHousehold {
 protected:
  // Name, size and token are the same on each call for the same content. That is what lets the
  // call after the restart name the earlier upload instead of starting another.
  platform::result<json::value> begin(client::caller& c, int64_t size) {
    return c.call("upload_begin", {{"name", "video.bin"},
                                   {"parent_path", "/"},
                                   {"size", std::to_string(size)},
                                   {"upload_token", "phone-video-1"}});
  }

  // Sends the one chunk that starts at `offset`, which must not lie beyond the end of `bytes`. The
  // chunk travels beside the named values in the request document.
  platform::result<json::value> write(client::caller& c, const std::string& id,
                                      const std::string& bytes, int64_t offset) {
    client::requestDocument doc;
    doc.op = "upload_write";
    // The last chunk is cut to what is left: at offset 3145728 of 3158073 bytes the length is
    // 12345, the sum reaches the end, and finish_upload becomes "1".
    int64_t length = std::min<int64_t>(kChunk, static_cast<int64_t>(bytes.size()) - offset);
    doc.values = {
        {"upload_id", id},
        {"offset", std::to_string(offset)},
        {"finish_upload", offset + length == static_cast<int64_t>(bytes.size()) ? "1" : "0"}};
    doc.chunk = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    auto answer = c.exchange(std::move(doc));
    if (!answer) return answer.error();
    return answer->data;
  }
};

TEST_F(UploadE2eTest, AnUploadResumesAfterTheServiceWasKilledAndReadsBackIdentical) {
  const std::string bytes = content(3 * kChunk + 12345);
  auto c = phone();
  ASSERT_TRUE(c);
  auto begun = begin(*c, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(begun) << begun.error().text();
  std::string id = begun->find("upload_id")->asString();
  for (int64_t offset = 0; offset < 2 * kChunk; offset += kChunk) {
    auto written = write(*c, id, bytes, offset);
    ASSERT_TRUE(written) << written.error().text();
  }

  h_.killService();
  auto restarted = h_.startService();
  ASSERT_TRUE(restarted) << restarted.error().text();

  auto again = phone();
  ASSERT_TRUE(again);
  auto resumed = begin(*again, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->find("upload_id")->asString(), id);
  int64_t next = resumed->find("next_offset")->toInt64().value_or(-1);
  EXPECT_EQ(next, 2 * kChunk);
  json::value last;
  for (int64_t offset = next; offset < static_cast<int64_t>(bytes.size()); offset += kChunk) {
    auto written = write(*again, id, bytes, offset);
    ASSERT_TRUE(written) << written.error().text();
    last = *written;
  }
  EXPECT_EQ(last.find("storage_state")->asString(), "committed");
  EXPECT_EQ(last.find("next_offset")->toInt64(), static_cast<int64_t>(bytes.size()));

  finished listed = cli({"ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("video.bin"), std::string::npos) << listed.out;
  finished printed = cli({"cat", "/video.bin"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(printed.out == bytes) << "cat gave " << printed.out.size() << " bytes";
  // A file ticket streams the service's copy.
  auto ticket = again->call("file.ticket", {{"path", "/video.bin"}});
  ASSERT_TRUE(ticket) << ticket.error().text();
  std::string url = ticket->find("url")->asString();
  std::string streamed;
  auto got = again->download(url.substr(url.find("/v1/file")), {},
                             [&](std::string_view piece) -> platform::status {
                               streamed.append(piece);
                               return platform::ok();
                             });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(streamed == bytes) << "the ticket gave " << streamed.size() << " bytes";
}

TEST_F(UploadE2eTest, PutContinuesAfterTheCommandWasKilled) {
  const int64_t size = 3 * client::kUploadChunk + 12345;
  std::string bytes = content(size);
  std::string local = h_.file("clip.bin");
  ASSERT_TRUE(platform::atomicBytes(local, bytes));

  // The first run is killed once the service has acknowledged a chunk of it.
  killOnceAcknowledged({"put", local}, [](int64_t offset) { return offset > 0; });
  if (HasFatalFailure()) return;

  finished put = cli({"--json", "put", local});
  ASSERT_EQ(put.status, 0) << put.err;
  auto answer = json::parse(put.out);
  ASSERT_TRUE(answer) << put.out;
  int64_t resumed = answer->find("resumed_bytes")->toInt64().value_or(-1);
  EXPECT_GT(resumed, 0);
  EXPECT_LT(resumed, size);
  EXPECT_EQ(resumed % client::kUploadChunk, 0);
  EXPECT_EQ(answer->find("storage_state")->asString(), "committed");
  finished printed = cli({"cat", "/clip.bin"});
  EXPECT_TRUE(printed.out == bytes) << "cat gave " << printed.out.size() << " bytes";
  // The same file again is the same, finished upload.
  finished again = cli({"--json", "put", local});
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace
}  // namespace household::testing
