// A durable file written from pieces, on every system: more pieces than one gathered write takes,
// empty ones among them, land whole and in order.

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "temp_dir.h"

namespace platform {
namespace {

TEST(FsPiecesTest, AtomicBytesWritesPiecesInOrder) {
  tempDir dir;
  const std::string path = dir.file("state.json");
  std::mt19937 rng(3);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; i++) {
    size_t size = i % 7 == 0 ? 0 : rng() % 300;
    texts.push_back(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  texts[1500] = std::string(300000, 'Z');
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  pieces.insert(pieces.begin() + 10, std::string_view());
  ASSERT_TRUE(atomicBytes(path, pieces));
  std::string whole;
  for (auto piece : pieces) whole += piece;
  EXPECT_EQ(*readFile(path), whole);
  EXPECT_TRUE(atomicBytes(path, std::span<const std::string_view>()));
  EXPECT_EQ(*readFile(path), "");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace platform
