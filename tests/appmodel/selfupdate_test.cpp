// What an update check's answer means, including for a build without a
// version, and that control characters in a failure stay visible.
#include <gtest/gtest.h>

#include "appmodel/selfupdate/selfupdate.hpp"

namespace tindrell::app {
namespace {

using outcome = updateCheck::outcome;

TEST(UpdateCheck, OutcomesByVersionAndAnswer) {
  struct Case {
    std::string current;
    base::Result<std::string> tag;
    outcome kind;
    std::string status;
  };
  const Case cases[] = {
      {"0.6.33", std::string("v0.6.34"), outcome::available, "Update available: v0.6.34"},
      {"0.6.33", std::string("v0.6.33"), outcome::upToDate, "Tindrell is up to date."},
      {"", std::string("v9.9.9"), outcome::upToDate, "Tindrell is up to date."},  // "dev" never updates
      {"0.6.33", std::string("nightly"), outcome::upToDate, "Tindrell is up to date."},
      {"0.6.33", base::Error::New("timeout"), outcome::failed, "Update check failed."},
  };
  for (const auto& c : cases) {
    const auto got = decideUpdateCheck(c.current, c.tag);
    EXPECT_EQ(got.kind, c.kind) << c.current;
    EXPECT_EQ(got.status, c.status) << c.current;
  }
  EXPECT_EQ(decideUpdateCheck("", std::string("v9.9.9")).text, "You're on the latest version (dev).");
  const auto hostile = decideUpdateCheck("1.0.0", base::Error::New("bad\x1b[2Jtext"));
  EXPECT_EQ(hostile.text.find('\x1b'), std::string::npos) << hostile.text;
}

}  // namespace
}  // namespace tindrell::app
