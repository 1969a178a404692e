/*
 * Checks the tag rules and the UTF-8 helpers against tables of input and expected output. The tag
 * tests go from one tag's spelling to a whole list, where duplicates, blanks and the limit of
 * sixteen matter together. The last test pins decoding, lower-casing, splitting and trimming at
 * the code point level, including malformed bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/tags.hpp"
#include "proto/unicode.hpp"

using namespace tindrell;

namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Tags, NormaliseTag) {
  // Forty letters, so the limit of 32 cuts them. The second string has hyphens at positions 30 and
  // 31, the last two the cut keeps; 30 characters are expected, so hyphens must be trimmed after
  // the cut, not just before it.
  const std::string letters40 = "abcdefghijklmnopqrstuvwxyzabcdefghijklmn";
  std::string hyphens40 = letters40;
  hyphens40[30] = '-';
  hyphens40[31] = '-';
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Web   Server ", "web-server"},
      {"a - b", "a---b"},
      {"--x--", "x"},
      {"     ", ""},
      {"", ""},
      {" - ", ""},
      {"\t\nProd\u00A0East\u3000", "prod-east"},  // NBSP and ideographic space count as space
      {"a\u2003\u2003b", "a-b"},
      {letters40, letters40.substr(0, 32)},
      {hyphens40, hyphens40.substr(0, 30)},
      {"ÀÉÎ ŐŰ", "àéî-őű"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"МОСКВА-ДЦ", "москва-дц"},
      {"ԱՐՄ", "արմ"},
      {"ＷＥＢ", "ｗｅｂ"},
      {"ǄǅǇ", "ǆǆǉ"},
      {"İ", "i"},
      {"x\xff", "x\uFFFD"},
      // 33 two-byte code points: cut by characters, not bytes.
      {Repeat("é", 33), Repeat("é", 32)},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::NormaliseTag(c.in), c.want) << c.in;
}

TEST(Tags, NormaliseTags) {
  EXPECT_EQ(proto::NormaliseTags({"Prod", "prod", "PROD"}), std::vector<std::string>{"prod"});
  EXPECT_EQ(proto::NormaliseTags({"web", "  ", "", "DB", "--", "Web "}), (std::vector<std::string>{"db", "web"}));
  EXPECT_TRUE(proto::NormaliseTags({}).empty());
  EXPECT_TRUE(proto::NormaliseTags({" ", "-"}).empty());

  // Twenty distinct tags: the first sixteen in input order are kept, then sorted.
  std::vector<std::string> in;
  // The input runs t19 down to t0, so the first sixteen are t19 to t4 and t3 to t0 are dropped.
  // Sorting before cutting would keep a different set.
  for (int i = 19; i >= 0; --i) in.push_back("t" + std::to_string(i));
  std::vector<std::string> want;
  for (int i = 19; i >= 4; --i) want.push_back("t" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(proto::NormaliseTags(in), want);

  // Empty and repeated entries do not use up the sixteen places.
  std::vector<std::string> padded = {"", "a", "A", " "};
  // Seventeen distinct tags are offered: "a" takes one place, x0 to x14 take fifteen, and x15
  // falls off.
  for (int i = 0; i < 16; ++i) padded.push_back("x" + std::to_string(i));
  const auto out = proto::NormaliseTags(padded);
  EXPECT_EQ(out.size(), 16u);
  EXPECT_EQ(out.front(), "a");
  // Byte order, not a locale's order.
  EXPECT_EQ(proto::NormaliseTags({"é", "z", "Z9", "a"}), (std::vector<std::string>{"a", "z", "z9", "é"}));
}

TEST(Unicode, DecodeFollowsGo) {
  struct Case {
    std::string in;
    std::string sanitized;
  } cases[] = {
      {"plain", "plain"},
      {"\xC0\x80", "\uFFFD\uFFFD"},              // overlong NUL
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE2\x82", "a\uFFFD\uFFFD"},            // truncated
      {"\xF0\x9F\x98\x80", "\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto::SanitizeUTF8(c.in), c.sanitized);
    // Input is valid exactly when sanitising leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(proto::IsValidUTF8(c.in), c.in == c.sanitized);
  }
  EXPECT_EQ(proto::ToLowerRune(0x212A), U'k');   // Kelvin sign
  EXPECT_EQ(proto::ToLowerRune(0x1E9E), U'\u00DF');
  EXPECT_EQ(proto::ToLowerRune(0x0101), 0x0101u);  // already lower
  EXPECT_EQ(proto::ToLowerRune(0x0100), 0x0101u);
  EXPECT_EQ(proto::ToLowerRune(0x10400), 0x10428u);  // Deseret
  EXPECT_EQ(proto::SplitFields(" \u2028a  b\u0085c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(proto::TrimSpace("\u00A0 x y \u3000"), "x y");
  // Trimming leaves a malformed byte as it is; replacing it is SanitizeUTF8's work.
  EXPECT_EQ(proto::TrimSpace("\xff "), "\xff");
}

}  // namespace
