#include <gtest/gtest.h>

#include <string>

#include "proto/unicode.hpp"

namespace {

using tindrell::proto::VisibleText;

struct VisibleCase {
  const char* name;
  std::string in;
  bool keepLineBreaks;
  std::string want;
};

// Inputs are what an agent or relay could put in a name, an error text or an
// info field; each hostile one is a sequence a terminal would act on.
const VisibleCase kVisibleCases[] = {
    {"plain ASCII", "web-01 ready", false, "web-01 ready"},
    {"accents and CJK and emoji", "Jos\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80", false,
     "Jos\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80"},
    {"tab stays", "a\tb", false, "a\tb"},
    {"empty", "", false, ""},
    // ESC [ 2 J clears the screen.
    {"clear screen", "\x1b[2J", false, "\xe2\x90\x9b[2J"},
    // OSC 52 writes the clipboard, ended by BEL.
    {"OSC 52 clipboard", "\x1b]52;c;cm0gLXJmIH4=\x07", false,
     "\xe2\x90\x9b]52;c;cm0gLXJmIH4=\xe2\x90\x87"},
    // Device status report: the terminal would type ESC [ r ; c R into us.
    {"cursor position report", "\x1b[6n", false, "\xe2\x90\x9b[6n"},
    {"NUL and BEL and backspace", std::string("a\0b\x07\x08", 5), false,
     "a\xe2\x90\x80" "b\xe2\x90\x87\xe2\x90\x88"},
    {"unit separator (last C0)", "\x1f", false, "\xe2\x90\x9f"},
    {"DEL", "x\x7fy", false, "x\xe2\x90\xa1y"},
    // C1 as UTF-8: U+009B is CSI, U+009D is OSC, U+0085 is NEL (a line break
    // to some terminals), U+0080 and U+009F are the ends of the range.
    {"C1 CSI", "\xc2\x9b" "2J", false, "\\u009b2J"},
    {"C1 OSC", "\xc2\x9d" "52;c;eA==\xc2\x9c", false, "\\u009d52;c;eA==\\u009c"},
    {"C1 NEL", "one\xc2\x85two", false, "one\\u0085two"},
    {"C1 range ends", "\xc2\x80\xc2\x9f", false, "\\u0080\\u009f"},
    {"first code point after C1 stays", "\xc2\xa0\xc2\xa9", false, "\xc2\xa0\xc2\xa9"},
    // Line breaks: shown unless the caller means them.
    {"line feed shown in a one-line field", "ok\nforged line", false, "ok\xe2\x90\x8a" "forged line"},
    {"line feed kept where a break is meant", "line 1\nline 2", true, "line 1\nline 2"},
    {"CRLF shown in a one-line field", "a\r\nb", false, "a\xe2\x90\x8d\xe2\x90\x8a" "b"},
    {"CRLF kept as a line end", "a\r\nb", true, "a\r\nb"},
    {"lone CR shown even with breaks", "progress 10%\rDONE", true, "progress 10%\xe2\x90\x8d" "DONE"},
    {"CR at the end shown", "end\r", true, "end\xe2\x90\x8d"},
    {"CR CR LF: the first is lone", "a\r\r\n", true, "a\xe2\x90\x8d\r\n"},
    {"ESC stays visible with breaks", "x\n\x1b[1A\x1b[2K", true, "x\n\xe2\x90\x9b[1A\xe2\x90\x9b[2K"},
    // Invalid UTF-8: one U+FFFD per bad byte, and a byte that merely looks like
    // C1 (a lone continuation byte 0x9B) is not let through.
    {"lone continuation byte", "a\x9b" "b", false, "a\xef\xbf\xbd" "b"},
    {"truncated sequence", "\xe6\x9d", false, "\xef\xbf\xbd\xef\xbf\xbd"},
    {"overlong ESC", "\xc0\x9b", false, "\xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"byte 0xFF", "\xff", false, "\xef\xbf\xbd"},
};

TEST(VisibleText, ControlsBecomeVisibleAndTheRestStays) {
  for (const auto& c : kVisibleCases) {
    EXPECT_EQ(VisibleText(c.in, c.keepLineBreaks), c.want) << c.name;
  }
}

TEST(VisibleText, NoControlByteSurvivesAnyInput) {
  // Every single byte and every two-byte sequence: whatever comes out holds no
  // C0 but tab (and line feed when asked), no DEL and no C1 code point.
  for (bool keep : {false, true}) {
    for (int a = 0; a < 256; ++a) {
      for (int b = -1; b < 256; ++b) {
        std::string in(1, static_cast<char>(a));
        if (b >= 0) in.push_back(static_cast<char>(b));
        const std::string out = VisibleText(in, keep);
        for (std::size_t i = 0; i < out.size();) {
          const auto d = tindrell::proto::DecodeRune(out, i);
          ASSERT_TRUE(d.valid) << "input " << a << "," << b;
          const char32_t r = d.rune;
          const bool allowed_control = r == '\t' || (keep && (r == '\n' || (r == '\r' && i + 1 < out.size() && out[i + 1] == '\n')));
          ASSERT_FALSE((r < 0x20 && !allowed_control) || r == 0x7F || (r >= 0x80 && r <= 0x9F))
              << "input " << a << "," << b << " left U+" << std::hex << static_cast<unsigned>(r);
          i += d.width;
        }
      }
    }
  }
}

}  // namespace
