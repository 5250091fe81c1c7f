#pragma once

// A fresh folder under the system's temporary directory, removed with everything in it when the
// object goes away. For tests only; not thread-safe.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace platform {

class tempDir {
 public:
  tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marrowick-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
  }
  ~tempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace platform
