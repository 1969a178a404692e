// HKEY_CLASSES_ROOT\<key> with its default value and a shell\open command,
// for as long as the object lives: a scheme or a file type handled by a
// program of the test's own. (Wine's shell reads the classes root only, not
// the user's Software\Classes that Windows merges into it; the tests run in
// a Wine prefix of their own.) A key that was there before, as http is for
// Wine's browser, is set aside under another name and put back after.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace tindrell::testsupport {

class ClassKey {
 public:
  ClassKey(const std::wstring& key, const std::wstring& value, const std::wstring& command,
           bool urlProtocol = false)
      : key_(key), kept_(key + L".tindrell-kept") {
    HKEY old = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key_.c_str(), 0, KEY_READ, &old) == ERROR_SUCCESS) {
      HKEY aside = nullptr;
      ::RegDeleteTreeW(HKEY_CLASSES_ROOT, kept_.c_str());
      EXPECT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, kept_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &aside,
                                  nullptr),
                ERROR_SUCCESS);
      EXPECT_EQ(::RegCopyTreeW(old, nullptr, aside), ERROR_SUCCESS);
      ::RegCloseKey(aside);
      ::RegCloseKey(old);
      ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key_.c_str());
      hadOne_ = true;
    }
    Set(key_, nullptr, value);
    if (urlProtocol) Set(key_, L"URL Protocol", L"");
    if (!command.empty()) Set(key_ + L"\\shell\\open\\command", nullptr, command);
  }
  ~ClassKey() {
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key_.c_str());
    if (!hadOne_) return;
    HKEY aside = nullptr, back = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, kept_.c_str(), 0, KEY_READ, &aside) != ERROR_SUCCESS) return;
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &back, nullptr) ==
        ERROR_SUCCESS) {
      ::RegCopyTreeW(aside, nullptr, back);
      ::RegCloseKey(back);
    }
    ::RegCloseKey(aside);
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, kept_.c_str());
  }
  ClassKey(const ClassKey&) = delete;
  ClassKey& operator=(const ClassKey&) = delete;

 private:
  static void Set(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(h);
  }
  std::wstring key_, kept_;
  bool hadOne_ = false;
};

}  // namespace tindrell::testsupport
