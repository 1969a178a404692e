// UTF-8 and the bits of Unicode the protocol's text rules need (lower-casing,
// white space), without pulling in ICU. Decoding follows Go's rules exactly:
// every byte that does not start a valid sequence is one U+FFFD, so texts
// produced by agents and by this client normalise and compare the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tindrell::proto {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 1 for an invalid byte
  bool valid;         // false when `rune` stands in for an invalid byte
};

// Decodes the rune at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);
// Replaces each invalid byte with U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// Simple (one-to-one) lower-case mapping of one code point.
char32_t ToLowerRune(char32_t r);
// Lower-cases every code point; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// White space as Go's unicode.IsSpace: ASCII \t \n \v \f \r and space, U+0085,
// U+00A0 and the Unicode White_Space characters of category Z.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
// Splits at runs of white space; no empty words.
std::vector<std::string> SplitFields(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);

// Text a peer or a relay controls, made safe to put on a terminal or in a
// window: no control character reaches the screen, so such text cannot clear
// it, move the cursor, set the clipboard (OSC 52), make the terminal type a
// reply (cursor position report) or forge extra lines. Each C0 control becomes
// its control picture (U+2400 + code, ESC shows as U+241B), DEL shows as
// U+2421, and a C1 control (U+0080..U+009F) as the six ASCII characters
// "\u009b" and so on, since C1 has no pictures. Tab stays. With
// keepLineBreaks a line feed stays, and so does a carriage return directly
// before one (a CRLF line end); a lone carriage return would let the text
// overwrite its own line and is shown. Invalid UTF-8 becomes U+FFFD per byte;
// everything else is unchanged.
std::string VisibleText(std::string_view s, bool keepLineBreaks = false);

}  // namespace tindrell::proto
