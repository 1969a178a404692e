// UTF-8 <-> UTF-16 and error texts for the Windows implementations.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace tindrell::platform::win {

// Measures first, then converts into a buffer of that size. Empty input returns early because the
// API rejects a zero length. With flags 0, malformed UTF-8 is replaced rather than refused.
inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The size must be measured because it differs from the input's: "é" is one UTF-16 unit but two
// UTF-8 bytes.
inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for an error code, without the trailing line break.
inline std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, hence the LocalFree below. Inserts are ignored because no
  // arguments are passed for placeholders such as %1.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    std::wstring_view w(buf, n);
    // "Access is denied.\r\n" becomes "Access is denied", ready to end a longer message.
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) {
      w.remove_suffix(1);
    }
    text = Narrow(w);
  }
  if (buf != nullptr) ::LocalFree(buf);
  // Codes without a system text still give something useful, such as "Windows error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace tindrell::platform::win

#endif  // _WIN32
