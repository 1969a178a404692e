// Access to the public test vectors kept outside the repository. When the
// folder is missing (a clone outside the usual workplace), tests that need it
// report themselves skipped and say where the data comes from.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.hpp"

namespace tindrell::testsupport {

inline std::filesystem::path VectorsDir() {
  if (const char* env = std::getenv("TINDRELL_VECTORS_DIR"); env && *env) return env;
  return ConfiguredVectorsDir();
}

// Reads a vector file, or returns false so the caller can GTEST_SKIP.
inline bool ReadVector(const std::string& name, std::string* out) {
  std::ifstream f(VectorsDir() / name, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

inline constexpr const char* kVectorSources =
    "public test vectors not found; set TINDRELL_VECTORS_DIR. Sources: bitcoin/bips bip-0340/test-vectors.csv, "
    "paulmillr/nip44 nip44.vectors.json, nostr-protocol/nips 13.md 19.md 44.md 49.md 59.md";

}  // namespace tindrell::testsupport

// Loads `name` into `var` or skips the current test with the sources named.
#define TINDRELL_LOAD_VECTOR(name, var)                                                  \
  std::string var;                                                                       \
  if (!::tindrell::testsupport::ReadVector(name, &var)) {                                \
    GTEST_SKIP() << name << ": " << ::tindrell::testsupport::kVectorSources;             \
  }
