/*
 * Exercises the quoting of strings, the log lines written to stderr and the clock that tests can
 * pin. The log tests share one pattern: capture stderr, write through logLine or logf, then take
 * the captured text apart into a timestamp prefix of 20 characters and the message. prefixAt
 * rebuilds that prefix independently, so the expected text does not come from the logger itself.
 * The clock test sets a fixed time and must release it again, since now() keeps answering with the
 * pinned value until then.
 */
#include "platform/log.h"

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace platform {
namespace {

TEST(quoteTest, EscapesLikeGoPercentQ) {
  struct quoteCase {
    std::string input;
    std::string want;
  };
  // Valid UTF-8 that is printable stays as it is, even U+FFFD written out as ef bf bd. Bytes that
  // do not form valid UTF-8 come out one by one: ed a0 80 would encode a surrogate, so it becomes
  // three \x escapes. The case starting with \x00 passes its length, 4, because a plain literal
  // would end at the first zero byte.
  const quoteCase cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u00e9\u20ac\U0001F600\u4e16", "\"\u00e9\u20ac\U0001F600\u4e16\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\u0085\u009f", R"("\u0085\u009f")"},
      {"\u00a0\u00ad", R"("\u00a0\u00ad")"},
      {"\u2028\u2029\ufeff\u200b", R"("\u2028\u2029\ufeff\u200b")"},
      {"\ue000", R"("\ue000")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\U0001FFFF", R"("\U0001ffff")"},
  };
  for (const quoteCase& c : cases) {
    EXPECT_EQ(quote(c.input), c.want) << c.want;
  }
}

std::string prefixAt(std::time_t seconds) {
  // std::localtime is portable; this test runs it on one thread only.
  const std::tm* local = std::localtime(&seconds);
  // The text takes 10 characters for the date, 8 for the time and 2 spaces, so 20 plus the
  // terminating zero fit.
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y/%m/%d %H:%M:%S ", local);
  return buffer;
}

TEST(logTest, PrefixesLocalDateAndTime) {
  std::time_t before = std::time(nullptr);
  testing::internal::CaptureStderr();
  logLine("service started");
  // A message that brings its own newline must not produce a second one, and the empty message
  // below must still give a line with just the prefix.
  logLine("already terminated\n");
  logLine("");
  std::string output = testing::internal::GetCapturedStderr();
  std::time_t after = std::time(nullptr);

  std::istringstream lines(output);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << output;
  // getline accepts a last line without a newline, so the line count alone would not notice a
  // missing one.
  ASSERT_EQ(output.back(), '\n');
  const char* messages[] = {"service started", "already terminated", ""};
  for (size_t i = 0; i < got.size(); ++i) {
    bool matched = false;
    // The clock may tick between the calls, so a line matches if its prefix fits some second from
    // before to after, both included.
    for (std::time_t t = before; t <= after && !matched; ++t) {
      matched = got[i] == prefixAt(t) + messages[i];
    }
    EXPECT_TRUE(matched) << got[i];
  }
}

TEST(logTest, FormatsWithLogf) {
  testing::internal::CaptureStderr();
  logf("drive {} has {} files", "home", 3);
  std::string output = testing::internal::GetCapturedStderr();
  // substr(20) throws on a shorter string, so the length is checked first.
  ASSERT_GT(output.size(), 20u);
  EXPECT_EQ(output.substr(20), "drive home has 3 files\n");
}

TEST(logTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines make a split write visible.
      std::string body(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine(body);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string output = testing::internal::GetCapturedStderr();

  std::istringstream lines(output);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_EQ(line.size(), 20u + 2000u);
    std::string body = line.substr(20);
    // The size check above guarantees that body[0] exists; a line mixing two threads' letters
    // differs from 2000 copies of its first one.
    EXPECT_EQ(body, std::string(2000, body[0]));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(clockTest, PinsAndReleasesNow) {
  setNowForTest(1700000000);
  EXPECT_EQ(now(), 1700000000);
  setNowForTest(std::nullopt);
  int64_t real = now();
  EXPECT_GT(real, 1700000000);
  EXPECT_LE(real, std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
  // The nanosecond clock is read after real, so its whole seconds may be equal or later.
  EXPECT_GE(nowNanos() / 1000000000, real);
}

}  // namespace
}  // namespace platform
