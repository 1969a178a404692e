#include "platform/console.hpp"

#include "base/hex.hpp"

namespace tindrell::platform {

base::Result<std::string> readLineWith(const std::function<int(char&)>& readByte) {
  std::string line;
  // Room for a passphrase up front: a growing string would leave copies of
  // its start behind in the buffers it outgrew.
  line.reserve(1024);
  bool any = false;
  for (;;) {
    char c = 0;
    const int k = readByte(c);
    if (k < 0) {
      base::SecureZero(line);
      return base::Error::New("read standard input failed");
    }
    if (k == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
    c = 0;
  }
  if (!any) return base::Error::New("standard input ended before a line");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tindrell::platform
