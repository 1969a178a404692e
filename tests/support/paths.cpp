/*
 * Turns folder macros fixed at compile time into paths, without reading the environment or
 * checking they exist.
 */
#include "support/paths.hpp"

namespace tindrell::testsupport {

std::filesystem::path SourceDir() { return TINDRELL_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return TINDRELL_BINARY_DIR; }
std::filesystem::path ConfiguredVectorsDir() { return TINDRELL_VECTORS_DIR; }

}  // namespace tindrell::testsupport
