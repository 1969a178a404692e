// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace tindrell::testsupport {

class TempDir {
 public:
  // As mkdtemp does, which MinGW lacks: a random name, made only when it did
  // not exist yet, open to its owner alone.
  explicit TempDir(std::string_view prefix = "tindrell-test") {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(rd()));
      const auto p = base / (std::string(prefix) + suffix);
      std::error_code ec;
      if (!std::filesystem::create_directory(p, ec)) continue;
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
      path_ = p;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tindrell::testsupport
