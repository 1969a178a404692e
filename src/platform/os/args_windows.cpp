#include "platform/os/win_util.hpp"

#include <shellapi.h>

#include "platform/args.hpp"

namespace tindrell::platform {

std::vector<std::string> Utf8Args(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) {
    // Not expected; the code page's version is better than none.
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace tindrell::platform
