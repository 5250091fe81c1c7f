#pragma once

// A fresh folder under the system's temporary directory, removed with everything in it when the
// object goes away. For tests only; not thread-safe.

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace platform {

class tempDir {
 public:
  // A new folder readable by the owner alone; its path uses forward slashes on every system.
  tempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::filesystem::path candidate = base / ("marrowick-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
        path_ = candidate.generic_string();
      }
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary folder in " << base;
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
