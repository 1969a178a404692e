#include "appmodel/console/ansi.hpp"

#include <algorithm>

namespace tindrell::app {

namespace {
// Longer parameter lists than any real sequence carries are cut, not kept.
constexpr std::size_t kMaxParams = 64;
constexpr char kEsc = 0x1b;
}  // namespace

std::string ansiParser::Feed(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    switch (st_) {
      case state::leadC2:
        st_ = state::text;
        if (c >= 0x80 && c <= 0x9f) break;  // a C1 control: dropped with its lead byte
        if (c >= 0xa0 && c <= 0xbf) {
          // An ordinary character, U+00A0..U+00BF.
          out.push_back(static_cast<char>(0xc2));
          out.push_back(ch);
          break;
        }
        // The lead byte stood alone (not UTF-8) and is dropped: written out,
        // it could meet a continuation byte left behind a dropped sequence
        // ("\xc2\xc2\x9d\x9b" would become the C1 control "\xc2\x9b").
        // This byte is read as in the text state.
        [[fallthrough]];
      case state::text:
        if (c == kEsc) {
          st_ = state::escape;
        } else if (c == 0xc2) {
          // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8; wait for the second byte.
          st_ = state::leadC2;
        } else {
          out.push_back(ch);
        }
        break;
      case state::escape:
        if (c == '[') {
          st_ = state::params;
          params_.clear();
        } else if (c == 'P' || c == ']' || c == '^' || c == '_') {
          st_ = state::string;
        } else {
          st_ = state::text;
        }
        break;
      case state::params:
        if (c >= 0x40 && c <= 0x7e) {
          st_ = state::text;
        } else if (params_.size() < kMaxParams) {
          params_.push_back(ch);
        }
        break;
      case state::string:
        if (c == 0x07) {
          st_ = state::text;
        } else if (c == kEsc) {
          st_ = state::stringEscape;
        }
        break;
      case state::stringEscape:
        if (c == '\\') {
          st_ = state::text;
        } else if (c != kEsc) {
          st_ = state::string;
        }
        break;
    }
  }
  return out;
}

std::string toCRLF(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::int64_t trimCount(std::int64_t have, std::int64_t adding, std::int64_t limit, std::int64_t keep) {
  if (have + adding <= limit) return 0;
  return std::min(have, have + adding - keep);
}

}  // namespace tindrell::app
