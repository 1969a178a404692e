#include "appmodel/files/files.hpp"

#include <gtest/gtest.h>

#include "appmodel/console/ansi.hpp"

using namespace tindrell;
using namespace tindrell::app;

namespace {

TEST(FileStatusText, StatReadAndTruncation) {
  proto::FsReadOK read;
  read.size = 12;
  proto::FsStatOK stat;
  stat.exists = true;
  stat.size = 40000;
  stat.mode = "-rw-r--r--";
  EXPECT_EQ(fileStatusText(read, std::nullopt), "12 bytes");  // the stat failed
  EXPECT_EQ(fileStatusText(read, stat), "40000 bytes · mode -rw-r--r--");
  read.truncated = true;
  EXPECT_EQ(fileStatusText(read, stat), "40000 bytes · mode -rw-r--r-- · truncated (view only)");
  stat.exists = false;
  EXPECT_EQ(fileStatusText(read, stat), "12 bytes · truncated (view only)");
  stat.exists = true;
  stat.mode = "rw\x1b[2J";  // the agent's text is shown, never acted on
  EXPECT_EQ(fileStatusText(read, stat).find('\x1b'), std::string::npos);
}

TEST(FileSaveData, MixedEndingsComeBackAsLineFeeds) {
  // What the box shows after reading, and what saving it unchanged writes.
  const std::string onDisk = "one\r\ntwo\nthree\rfour\n";
  const std::string shown = toCRLF(onDisk);
  EXPECT_EQ(shown, "one\r\ntwo\r\nthreefour\r\n");
  EXPECT_EQ(fileSaveData(shown), "one\ntwo\nthreefour\n");
  EXPECT_EQ(fileSaveData("a\rb"), "a\rb");  // only a CR LF pair is a line end
}

TEST(FilesTexts, LinuxCueTextHasNoDriveLetter) {
  EXPECT_EQ(pathPlaceholder(), "Path, e.g. /path/to/file");
  EXPECT_EQ(discardQuestion("/etc/hosts"), "Close without saving your changes to /etc/hosts?");
}

TEST(FilesTexts, QuestionAndServicesTitle) {
  EXPECT_EQ(saveQuestion("/etc/hosts", "web1"), "Overwrite /etc/hosts on web1 with the edited contents?");
  EXPECT_EQ(servicesTitle("web1", true), "Services — web1");
  EXPECT_EQ(servicesTitle("web1", false), "Services — web1  ·  read-only");
}

}  // namespace
