// Remote output on its way to a text box: escape sequences removed and line
// endings made uniform. Agents control these bytes, so nothing here may let a
// sequence through that a terminal or the widget would act on.
//
// Depends on the standard library only: the fuzzer builds this file alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tindrell::app {

// Removes escape sequences (CSI, OSC/DCS/PM/APC strings, two-byte escapes)
// and the C1 control characters U+0080..U+009F, which some terminals act on
// like ESC-sequences. Its state persists across calls, so a sequence split
// over two chunks is still removed whole. Other control characters (tab,
// backspace, bell) pass through. Not thread-safe: one writer at a time.
class ansiParser {
 public:
  std::string Feed(std::string_view in);

 private:
  enum class state : std::uint8_t { text, escape, params, string, stringEscape, leadC2 };
  state st_ = state::text;
  // The parameter bytes of the control sequence being read. Nobody reads them
  // today; they are bounded so a hostile endless sequence cannot grow them.
  std::string params_;
};

// Every line feed becomes CR LF and every carriage return is dropped, so
// "\r\n" stays one line break and a lone "\r" disappears. Text without
// either comes back unchanged.
std::string toCRLF(std::string_view text);

// How many characters the trimming append deletes from the front of a box
// holding `have` characters before appending `adding` bytes: nothing while
// the sum fits `limit`; otherwise enough to leave `keep` characters' room,
// at most everything there is.
inline constexpr std::int64_t kOutputLimit = 1'048'576;
inline constexpr std::int64_t kOutputKeep = 917'504;
std::int64_t trimCount(std::int64_t have, std::int64_t adding, std::int64_t limit = kOutputLimit,
                       std::int64_t keep = kOutputKeep);

}  // namespace tindrell::app
