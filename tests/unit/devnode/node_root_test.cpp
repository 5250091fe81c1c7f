/*
 * Covers the settings a node keeps in files below one root folder: storage limit, service port,
 * host id and admin token. The paths object is the shared state, and each call goes back to the
 * files, so a test can replace a file and see the next read change.
 */
#include "devnode/node_root.h"

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace devnode {
namespace {

TEST(NodeRootTest, ParseStorageSize) {
  struct {
    std::string text;
    uint64_t bytes;  // 0: refused
  } cases[] = {
      {"500GB", 500000000000},
      {" 500 gb ", 500000000000},
      {"1TiB", uint64_t{1} << 40},
      {"1024B", 1024},
      {"3kib", 3072},
      {"500", 0},
      {"0GB", 0},
      {"GB", 0},
      {"-1GB", 0},
      {"18446744073709551616B", 0},
      {"20000000TiB", 0},
  };
  // Units ending in "iB" count in powers of 1024 and the others in powers of 1000, with case and
  // outer spaces ignored: "3kib" is 3 * 1024 = 3072. A number without a unit is refused, as is
  // 2^64 bytes, one more than uint64_t holds.
  for (const auto& c : cases) {
    auto got = parseStorageSize(c.text);
    if (c.bytes == 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
}

TEST(NodeRootTest, ServicePortDefaultsAndIsWrittenBack) {
  platform::tempDir dir;
  nodePaths paths(dir.path());
  EXPECT_EQ(*readServicePort(paths), kDefaultServicePort);
  struct {
    std::string file;
    int port;
  } cases[] = {
      {R"({"ServicePort": 5001})", 5001}, {R"({"ServicePort": "5002"})", 5002},
      {R"({"ServicePort": 0})", 4800},    {R"({"ServicePort": 70000})", 4800},
      {R"({"ServicePort": "x"})", 4800},  {R"({"Other": 1})", 4800},
  };
  // A number or a numeric string is accepted. A value that is out of range, not numeric or absent
  // gives 4800 instead of an error.
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::atomicBytes(paths.systemVars(), c.file));
    EXPECT_EQ(*readServicePort(paths), c.port) << c.file;
  }
  // A document that is not an object is an error, unlike an object with an unusable port.
  ASSERT_TRUE(platform::atomicBytes(paths.systemVars(), "[1]"));
  EXPECT_FALSE(readServicePort(paths));

  ASSERT_TRUE(platform::atomicBytes(paths.systemVars(), R"({"Other": "kept"})"));
  // Writing the port must keep the other keys of the file.
  ASSERT_TRUE(writeServicePort(paths, 4811));
  auto doc = platform::json::parse(*platform::readFile(paths.systemVars()));
  EXPECT_EQ(doc->find("Other")->asString(), "kept");
  EXPECT_EQ(*readServicePort(paths), 4811);
}

TEST(NodeRootTest, IdentityFilesAreCreatedOnce) {
  platform::tempDir dir;
  nodePaths paths(dir.path());
  auto id = loadOrCreateHostId(paths);
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 27u);
  for (char c : *id)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_EQ(*loadOrCreateHostId(paths), *id);
  auto token = loadOrCreateAdminToken(paths);
  ASSERT_TRUE(token);
  EXPECT_EQ(*readAdminToken(paths), *token);
  EXPECT_EQ(*loadOrCreateAdminToken(paths), *token);
  // The datastore configuration is created with the default limit, then read as it is.
  EXPECT_EQ(*loadStorageMax(paths), 500000000000u);
  ASSERT_TRUE(platform::atomicBytes(paths.datastoreConfig(),
                                    R"({"Datastore":{"StorageMax":"2TB","Other":1}})"));
  EXPECT_EQ(*loadStorageMax(paths), 2000000000000u);
}

}  // namespace
}  // namespace devnode
