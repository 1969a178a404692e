/*
 * Checks how pasted import text is sorted into kinds, and the passphrase check and file name used
 * for backups. The functions get literal input and their results are compared with literal text,
 * so a change of wording in a message or label shows up here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "appmodel/portability/portability.hpp"

using namespace tindrell::app;

// A key of 64 hex digits is accepted in either letter case and with line breaks around it, but 63
// digits, or 63 digits and a g, are unknown.
TEST(Portability, ClassifiesWhatWasPasted) {
  const std::string hex(64, 'a');
  const struct {
    std::string text;
    importKind kind;
  } cases[] = {
      {"", importKind::unknown},
      {"  hello ", importKind::unknown},
      {"  {\"kind\": \"tindrell-backup\"}", importKind::backup},
      {"ncryptsec1qgg", importKind::encryptedKey},
      {"nsec1abc", importKind::accountKey},
      {"sec1abc", importKind::accountKey},
      {"\n" + hex + "\n", importKind::accountKey},
      {std::string(64, 'F'), importKind::accountKey},
      {hex.substr(1), importKind::unknown},
      {hex.substr(1) + "g", importKind::unknown},
      {"npub1abc", importKind::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyImport(c.text), c.kind) << c.text;
  EXPECT_EQ(importKindLabel(importKind::backup), "Backup — account, machines and settings");
  EXPECT_EQ(importKindLabel(importKind::unknown), "");
  EXPECT_TRUE(importKindNeedsPassphrase(importKind::encryptedKey));
  EXPECT_FALSE(importKindNeedsPassphrase(importKind::accountKey));
}

TEST(Portability, PassphraseCheckAndOfferedFileName) {
  EXPECT_EQ(passphraseProblem("", "", false), "Enter a passphrase.");
  EXPECT_EQ(passphraseProblem("a", "b", true), "The two passphrases do not match.");
  EXPECT_EQ(passphraseProblem("a", "b", false), "");
  EXPECT_EQ(passphraseProblem(" a", " a", true), "");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // tm counts years from 1900 and months from 0, so month 2 is March. At 23:00 UTC a zone one hour
  // ahead is already on 5 March, which is why the zone is pinned first.
  std::tm day{};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 2;
  day.tm_mday = 4;
  day.tm_hour = 23;
  EXPECT_EQ(defaultBackupName(::timegm(&day)), "tindrell-2026-03-04.tindrell-backup");
}
