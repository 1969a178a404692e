/*
 * Seals secrets and opens them again with a wrapping key file in a throwaway directory, and checks
 * what is refused and with which message. Before each fixture test XDG_DATA_HOME is pointed at a
 * folder under a fresh temporary root, and afterwards the environment is put back; KeyFile()
 * follows whichever folder was chosen last. The environment belongs to the whole process, so these
 * tests must run one after another within it. The last test does without the fixture and checks
 * how the data directory itself is chosen.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/dataprotect.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
using namespace tindrell;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would not
  // compile in a function returning unsigned. If stat fails, the zeroed struct yields 0, which
  // matches no mode expected below.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Every test gets its own data directory, so the wrapping key file is never
// the real user's, and no session bus, so the Secret Service is not asked.
class DataProtect : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tindrell-dp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Copied into strings because the pointer from getenv may not survive a later setenv. An empty
    // optional means the variable was unset, which is kept apart from set but empty.
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_xdg_ = v;
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_dbus_ = v;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    UseDataHome("a");
  }
  void TearDown() override {
    if (old_xdg_) ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    // Needs no else: SetUp has already removed the variable, so one that was unset stays unset.
    if (old_dbus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_dbus_->c_str(), 1);
    fs::remove_all(root_);
  }
  // Switching the data directory stands in for another user or computer.
  void UseDataHome(const std::string& name) {
    // Only the path is chosen here; the folder is not created, so ProtectData has to cope with a
    // missing one.
    data_ = root_ / name;
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  fs::path KeyFile() const { return data_ / "tindrell" / "wrapping.key"; }

  fs::path root_, data_;
  std::optional<std::string> old_xdg_, old_dbus_;
};

TEST_F(DataProtect, RoundTripCreatesPrivateKeyFileOutsideTheData) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto a = platform::ProtectData(secret);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = platform::ProtectData(secret);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_EQ(std::string(base::AsText(*a)).find(secret), std::string::npos);

  // Opening both shows that the second call reused the key made by the first; a new key per call
  // would leave the first blob unopenable.
  for (const auto* sealed : {&*a, &*b}) {
    auto plain = platform::UnprotectData(*sealed);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(base::AsText(*plain), secret);
  }
  ASSERT_TRUE(fs::exists(KeyFile()));
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  EXPECT_EQ(Mode(KeyFile().parent_path()), 0700u);
  // Only the key and nothing else lives there (no leftover temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtect, AnotherUsersDataDoesNotOpen) {
  auto sealed = platform::ProtectData("top secret");
  ASSERT_TRUE(sealed);

  UseDataHome("b");
  auto none = platform::UnprotectData(*sealed);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "dataprotect: no protection key for this user on this computer");
  EXPECT_FALSE(fs::exists(KeyFile())) << "opening must never create a key";

  // Gives "b" a key of its own, so the next attempt meets a wrong key instead of a missing one.
  ASSERT_TRUE(platform::ProtectData("other"));
  auto wrong = platform::UnprotectData(*sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "dataprotect: protected data does not open with this user's key on this computer");
}

TEST_F(DataProtect, AlteredOrTruncatedDataIsRefused) {
  auto sealed = platform::ProtectData("top secret");
  ASSERT_TRUE(sealed);
  for (std::size_t i : {std::size_t{0}, std::size_t{14}, sealed->size() - 1}) {  // nonce, body, tag
    // A fresh copy each round, so exactly one bit differs from the good blob.
    base::Bytes bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(platform::UnprotectData(bad)) << "byte " << i;
  }
  auto short_blob = platform::UnprotectData(base::Bytes(27, 0));
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error().Text(), "dataprotect: protected data is too short");
}

TEST_F(DataProtect, DamagedKeyFileIsReportedAndKept) {
  fs::create_directories(KeyFile().parent_path());
  { std::ofstream(KeyFile(), std::ios::binary) << "short"; }
  auto sealed = platform::ProtectData("x");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().Text().find("is damaged (5 bytes, want 32)"), std::string::npos) << sealed.error().Text();
  EXPECT_EQ(Slurp(KeyFile()), "short");
}

// Without a Secret Service the key file is what protects secrets here, and
// asking says so without creating it.
TEST_F(DataProtect, InUseNamesTheKeyFileWithoutASecretService) {
  const platform::ProtectionInUse in = platform::DataProtectionInUse();
  EXPECT_EQ(in.keeper, platform::ProtectionKeeper::KeyFile);
  EXPECT_EQ(in.keyFile, KeyFile().string());
  EXPECT_FALSE(fs::exists(KeyFile()));
}

TEST_F(DataProtect, TextForm) {
  auto text = platform::ProtectText("s3cret-value");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_TRUE(platform::IsProtectedText(*text));
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // check.
  EXPECT_EQ(text->rfind(platform::kProtectedTextPrefix, 0), 0u);
  EXPECT_EQ(text->find("s3cret"), std::string::npos);
  auto back = platform::UnprotectText(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "s3cret-value");

  EXPECT_FALSE(platform::IsProtectedText("s3cret-value"));
  auto plain = platform::UnprotectText("s3cret-value");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "dataprotect: value is not in protected form");
  // The prefix gets this value past the form check, so what fails is decoding the "%%%" after it.
  auto garbled = platform::UnprotectText(std::string(platform::kProtectedTextPrefix) + "%%%");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Text().rfind("dataprotect: decode protected value: ", 0), 0u);
}

TEST(Paths, DataDirFollowsXdgOnlyWhenAbsolute) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
  EXPECT_EQ(platform::UserDataDir(), "/somewhere/data");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(platform::UserDataDir(), platform::HomeDir() + "/.local/share");
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
