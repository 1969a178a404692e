// What Windows reads from the programs before running them: the desktop
// program is a GUI-subsystem program whose manifest keeps it unelevated,
// asks for common controls 6 and per-monitor DPI awareness, with an icon
// and version information; the command-line program stays a console one.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/version.hpp"

namespace {

namespace fs = std::filesystem;

// The path isn't checked here: a program that was not built shows up as -1 from SubsystemOf, which
// fails the test's first assertions.
fs::path Built(const char* name) { return fs::path(TINDRELL_BINARY_DIR) / name; }

// The PE optional header's subsystem field.
int SubsystemOf(const fs::path& exe) {
  std::ifstream in(exe, std::ios::binary);
  IMAGE_DOS_HEADER dos{};
  // A file shorter than the header sets the stream's fail state, so the check below turns a
  // truncated or missing file into -1, a value no subsystem has.
  in.read(reinterpret_cast<char*>(&dos), sizeof dos);
  if (!in || dos.e_magic != IMAGE_DOS_SIGNATURE) return -1;
  // The NT headers don't follow the DOS header directly; e_lfanew holds their offset from the
  // start of the file.
  in.seekg(dos.e_lfanew);
  IMAGE_NT_HEADERS64 nt{};
  in.read(reinterpret_cast<char*>(&nt), sizeof nt);
  if (!in || nt.Signature != IMAGE_NT_SIGNATURE) return -1;
  return nt.OptionalHeader.Subsystem;
}

// Maps the program as data, so none of its code runs, and keeps it mapped until the end of the
// scope. A failed load leaves h null, which the caller has to check.
struct Module {
  explicit Module(const fs::path& p)
      : h(::LoadLibraryExW(p.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (h) ::FreeLibrary(h);
  }
  HMODULE h;
};

// Copies the bytes out, so the result outlives the module. An empty string means the resource is
// absent, empty or could not be loaded. The type comes before the name here, the reverse of
// FindResourceW.
std::string Resource(HMODULE m, LPCWSTR type, LPCWSTR name) {
  HRSRC r = ::FindResourceW(m, name, type);
  if (!r) return {};
  HGLOBAL g = ::LoadResource(m, r);
  const DWORD n = ::SizeofResource(m, r);
  const char* p = g ? static_cast<const char*>(::LockResource(g)) : nullptr;
  return p ? std::string(p, n) : std::string();
}

TEST(WindowsExe, TheDesktopProgramIsAnUnelevatedDpiAwareGuiProgram) {
  ASSERT_EQ(SubsystemOf(Built("tindrell.exe")), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  ASSERT_EQ(SubsystemOf(Built("tindrell-cli.exe")), IMAGE_SUBSYSTEM_WINDOWS_CUI);

  Module exe(Built("tindrell.exe"));
  ASSERT_NE(exe.h, nullptr);
  const std::string manifest = Resource(exe.h, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  // Matched as plain text, so attribute spacing and quote style in the manifest count too.
  for (const char* part : {R"(level="asInvoker")", R"(uiAccess="false")", R"(name="Microsoft.Windows.Common-Controls")",
                           R"(version="6.0.0.0")", "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>",
                           "true/pm</dpiAware>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part << " not in\n" << manifest;
  }
  EXPECT_NE(::FindResourceW(exe.h, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(3)), nullptr) << "no icon image";
  EXPECT_NE(::FindResourceW(exe.h, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "no icon group";

  const std::wstring path = Built("tindrell.exe").wstring();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // On success fixed points into info, which must stay alive and unresized while it is read.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  const std::string want = tindrell::base::BuildVersion();
  // Each DWORD packs two 16-bit numbers: MS 0x00010002 with LS 0x00030000 gives "1.2.3". The
  // fourth number, the low half of LS, is not compared.
  const std::string got = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                          std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                          std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(got, want);
  wchar_t* product = nullptr;
  // The key names one string table, US English (0409) in Unicode (04B0); a ProductName under
  // another language would not be found.
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductName",
                               reinterpret_cast<void**>(&product), &len));
  EXPECT_EQ(std::wstring(product), L"Tindrell Client");
}

}  // namespace
