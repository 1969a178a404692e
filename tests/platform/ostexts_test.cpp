#include "platform/ostexts.hpp"

#include <gtest/gtest.h>

namespace tindrell::platform {
namespace {

// The Windows words are checked by the Windows tests (tests/windows).
TEST(OSTexts, LinuxNamesNoPCAndNoDriveLetter) {
  EXPECT_EQ(ThisComputer(), "this computer");
  EXPECT_EQ(ExampleFilePath(), "/path/to/file");
}

}  // namespace
}  // namespace tindrell::platform
