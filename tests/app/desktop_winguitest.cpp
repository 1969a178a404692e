// The desktop program's hand-offs to the Windows shell: a URL and a file go
// to the handlers registered for them (ShellExecute), here argv_recorder.exe
// registered for a scheme and an extension of the test's own, removed
// afterwards; nothing registered is an error with the system's reason.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/os/win_util.hpp"
#include "platform/paths.hpp"
#include "windows/argv_record.hpp"
#include "windows/classkey.hpp"

namespace {

using namespace tindrell;
namespace fs = std::filesystem;
using testsupport::ClassKey;

fs::path Here() {
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// What argv_recorder.exe wrote: one argument per record, "<bytes>:<text>\n".
std::vector<std::string> Recorded(const fs::path& file) {
  for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return testsupport::ParseArgvRecord(ss.str());
}

class WindowsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(platform::win::Widen(platform::TempDir())) /
           (L"tindrell shell " + std::to_wstring(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The command line a handler gets: the recorder, its output file, then
  // what the shell passes.
  std::wstring Handler(const fs::path& out) const {
    return L"\"" + (Here() / L"argv_recorder.exe").wstring() + L"\" \"" + out.wstring() + L"\" \"%1\"";
  }
  fs::path dir_;
};

TEST_F(WindowsDesktop, AUrlGoesToTheHandlerOfItsScheme) {
  const std::wstring scheme = L"tindrell-test-" + std::to_wstring(::GetCurrentProcessId());
  const fs::path out = dir_ / L"url.txt";
  ClassKey key(scheme, L"URL:Tindrell test", Handler(out), true);
  const std::string url = platform::win::Narrow(scheme) + "://machine/page?a=1&b=two";
  const base::Error err = platform::openExternal(url);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Recorded(out), (std::vector<std::string>{url}));
}

TEST_F(WindowsDesktop, AFileGoesToTheHandlerOfItsExtension) {
  const std::wstring id = std::to_wstring(::GetCurrentProcessId());
  const fs::path out = dir_ / L"file.txt";
  ClassKey type(L".tindrelltest" + id, L"Tindrell.Test" + id, L"");
  ClassKey prog(L"Tindrell.Test" + id, L"Tindrell test file", Handler(out));
  const fs::path file = dir_ / (L"notes ünï " + id + L".tindrelltest" + id);
  std::ofstream(file) << "x";
  ASSERT_FALSE(platform::openExternal(platform::win::Narrow(file.wstring())));
  EXPECT_EQ(Recorded(out), (std::vector<std::string>{platform::win::Narrow(file.wstring())}));
}

// A scheme nothing handles is an error with the system's reason, never the
// shell's own code 31 ("no association") read as the unrelated system error
// 31, "General failure". (Windows and Wine give different reasons here.)
TEST_F(WindowsDesktop, NothingRegisteredIsAnErrorWithTheSystemsReason) {
  const std::string url = "tindrell-unregistered-" + std::to_string(::GetCurrentProcessId()) + "://x";
  const base::Error err = platform::openExternal(url);
  ASSERT_TRUE(err);
  const std::string prefix = "open " + url + ": ";
  ASSERT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
  EXPECT_GT(err.Text().size(), prefix.size()) << err.Text();
  EXPECT_NE(err.Text(), prefix + platform::win::ErrorText(ERROR_GEN_FAILURE));
}

// The folders the app puts its temporary files and looks for the user's in.
TEST_F(WindowsDesktop, TempAndHomeAreTheUsersOwnFolders) {
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::wstring want(buf, n);
  while (want.size() > 3 && want.back() == L'\\') want.pop_back();
  EXPECT_EQ(platform::TempDir(), platform::win::Narrow(want));
  EXPECT_NE(platform::TempDir().back(), '\\');
  EXPECT_TRUE(fs::is_directory(platform::win::Widen(platform::TempDir())));
  EXPECT_FALSE(platform::HomeDir().empty());
  EXPECT_EQ(platform::HomeDir(), platform::GetEnv("USERPROFILE"));
  EXPECT_TRUE(fs::is_directory(platform::win::Widen(platform::HomeDir())));
}

}  // namespace
