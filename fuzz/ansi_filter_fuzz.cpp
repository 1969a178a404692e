// Feeds arbitrary remote output to the console's escape filter, whole and in
// uneven pieces (sized by the input's own bytes), and checks what reaches the
// text box: no ESC, no C1 control, the same text however the chunks fell,
// and never more than went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "appmodel/console/ansi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tindrell::app::ansiParser;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  ansiParser whole;
  const std::string once = whole.Feed(in);

  ansiParser pieces;
  std::string split;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t k = std::min<std::size_t>(in.size() - at, 1 + (static_cast<unsigned char>(in[at]) & 0x0f));
    split += pieces.Feed(in.substr(at, k));
    at += k;
  }

  if (once != split) std::abort();
  if (once.size() > in.size()) std::abort();
  for (std::size_t i = 0; i < once.size(); ++i) {
    const auto c = static_cast<unsigned char>(once[i]);
    if (c == 0x1b) std::abort();
    if (c == 0xc2 && i + 1 < once.size()) {
      const auto n = static_cast<unsigned char>(once[i + 1]);
      if (n >= 0x80 && n <= 0x9f) std::abort();
    }
  }
  // Line endings: the converted text has no lone CR and every LF follows a CR.
  const std::string crlf = tindrell::app::toCRLF(once);
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\r' && (i + 1 >= crlf.size() || crlf[i + 1] != '\n')) std::abort();
    if (crlf[i] == '\n' && (i == 0 || crlf[i - 1] != '\r')) std::abort();
  }
  return 0;
}
