// Where the sources and the build are, for tests that start a peer from the
// tree or a program the build made. Only paths.cpp is compiled with the
// answer, so no other test object depends on where the clone lies: a clone
// at another path takes them from the compiler cache.
#pragma once

#include <filesystem>

namespace tindrell::testsupport {

std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();
// The public test vectors' folder as configured (TINDRELL_VECTORS_DIR in
// the environment overrides it; see vectors.hpp).
std::filesystem::path ConfiguredVectorsDir();

}  // namespace tindrell::testsupport
