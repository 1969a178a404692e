// Writes the arguments it was started with, as the C runtime parsed its
// command line, to the file named by its first argument: each as its byte
// count, a colon, the UTF-8 bytes and a line break. The tests compare them
// with what was meant to arrive. The file appears in one piece (written
// aside, then renamed), so a waiting test never reads half of it.
//   argv_recorder.exe --run-for MS   only stays running for MS milliseconds
// (a program whose file is in use, for the self-update test);
//   argv_recorder.exe --exit-with N  only exits with code N.
// A copy under another name (mstsc.exe, cmd.exe in the system folder,
// standing in for those programs) has no file
// argument: it writes every argument to "<its own path>.args", and first
// its whole command line as it came, in UTF-8, to "<its own path>.line"
// (cmd reads its command line by rules of its own, not as arguments).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string Narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// `text` as the file `target`, written aside and renamed over it.
bool WriteWhole(const std::wstring& target, const std::string& text) {
  const std::wstring part = target + L".part";
  HANDLE h = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const BOOL ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  ::CloseHandle(h);
  if (!ok || wrote != text.size()) return false;
  return ::MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH + 1] = {};
  const DWORD selfLen = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  std::wstring selfPath(self, selfLen);
  const std::size_t slash = selfPath.find_last_of(L"\\/");
  const bool standIn = _wcsicmp(selfPath.c_str() + (slash == std::wstring::npos ? 0 : slash + 1), L"argv_recorder.exe") != 0;
  if (!standIn && argc < 2) return 2;
  if (argc == 3 && std::wstring(argv[1]) == L"--run-for") {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"--exit-with") return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (standIn && !WriteWhole(selfPath + L".line", Narrow(::GetCommandLineW()))) return 3;
  std::string out;
  for (int i = standIn ? 1 : 2; i < argc; ++i) {
    const std::string a = Narrow(argv[i]);
    out += std::to_string(a.size()) + ":" + a + "\n";
  }
  return WriteWhole(standIn ? selfPath + L".args" : std::wstring(argv[1]), out) ? 0 : 4;
}
