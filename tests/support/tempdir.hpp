// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace tindrell::testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tindrell-test") {
#ifdef _WIN32
    // No mkdtemp in the Windows C runtime: a random name, created only if
    // it is new.
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      const auto p = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p;
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
#endif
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
