// Reading a file someone chose: only a regular file, and only up to a bound.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs.hpp"
#include "support/tempdir.hpp"

namespace tindrell::platform {
namespace {

namespace fs = std::filesystem;

// Folds a result into one string so a table row can compare both kind and message. The "too large"
// label comes from the error's identity, not its wording, so a right message on the wrong kind of
// error still fails.
std::string Outcome(const base::Result<std::string>& r) {
  if (!r.ok()) return (r.error().Is(kFileTooLarge) ? "too large: " : "error: ") + r.error().Text();
  return "read " + std::to_string(r->size()) + " bytes";
}

TEST(ReadRegularFile, OnlyARegularFileWithinTheBoundIsRead) {
  testsupport::TempDir dir;
  const fs::path ten = dir.path() / "ten";
  std::ofstream(ten) << "0123456789";
  const fs::path link = dir.path() / "link";
  fs::create_symlink(ten, link);
  const fs::path zero = dir.path() / "zero";
  // Reading this would never reach an end. The row below wants "not a regular file" and not "too
  // large", so the type of the link's target must decide before the bound does.
  fs::create_symlink("/dev/zero", zero);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = dir.path() / "dangling";
  fs::create_symlink(dir.path() / "gone", dangling);
  struct Case {
    fs::path path;
    std::size_t bound;
    std::string want;
  };
  const std::string p = dir.path().string();
  // The bound is inclusive: ten bytes pass at 10 and fail at 9. A bound of 0 is a real limit, not
  // "unlimited".
  const Case cases[] = {
      {ten, 10, "read 10 bytes"},
      {link, 10, "read 10 bytes"},
      {ten, 9, "too large: read " + p + "/ten: larger than 9 bytes"},
      {ten, 0, "too large: read " + p + "/ten: larger than 0 bytes"},
      {zero, 1 << 20, "error: read " + p + "/zero: not a regular file"},
      {"/dev/null", 1 << 20, "error: read /dev/null: not a regular file"},
      // A pipe nobody writes to: refused, not waited on.
      {fifo, 1 << 20, "error: read " + p + "/fifo: not a regular file"},
      {dir.path(), 1 << 20, "error: read " + p + ": not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ReadRegularFile(c.path.string(), c.bound)), c.want) << c.path;

  auto text = ReadRegularFile(ten.string(), 10);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "0123456789");
  // A link to nothing must report the same kNotExist as a plain missing path.
  for (const fs::path& missing : {dir.path() / "gone", dangling}) {
    auto r = ReadRegularFile(missing.string(), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kNotExist)) << r.error().Text();
  }
}

TEST(ReadRegularFile, AFileLongerThanItsStatedSizeStopsOneBytePastTheBound) {
  // procfs files say they are empty and then give their text.
  auto status = ReadRegularFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // The stated size of 0 would pass a bound of 16, so the refusal has to come from counting the
  // bytes actually read.
  EXPECT_EQ(Outcome(ReadRegularFile("/proc/self/status", 16)),
            "too large: read /proc/self/status: larger than 16 bytes");
}

}  // namespace
}  // namespace tindrell::platform
