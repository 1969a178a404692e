// Shared pieces of the turn tests: a private state and data directory per
// test (the data directory holds the wrapping key of sealed secrets on
// Linux, so the real home is never touched).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.hpp"

namespace tindrell::turntest {

class EnvDirs {
 public:
  EnvDirs() {
    save("XDG_DATA_HOME");
    save("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::filesystem::create_directories(tmp_.path() / "state");
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
  }
  ~EnvDirs() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
  }
  std::string state() const { return (tmp_.path() / "state").string(); }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  testsupport::TempDir tmp_{"tindrell-turn"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tindrell::turntest
