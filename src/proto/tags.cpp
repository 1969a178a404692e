/*
 * Reduces typed tags to one canonical spelling, so that equal tags are equal byte strings. Repeats
 * are looked for after normalising: "My Box" and "my-box" count as one.
 */
#include "proto/tags.hpp"

#include <algorithm>

#include "proto/unicode.hpp"

namespace tindrell::proto {

namespace {

std::string_view TrimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NormaliseTag(std::string_view tag) {
  const std::string lower = ToLower(TrimSpace(tag));
  std::string joined;
  joined.reserve(lower.size());
  bool after_space = false;
  for (std::size_t i = 0; i < lower.size();) {
    const DecodedRune d = DecodeRune(lower, i);
    if (IsSpace(d.rune)) {
      after_space = true;
    } else {
      // Written only once a further rune arrives, so a run of spaces gives one hyphen; typed
      // hyphens stay, and "a - b" becomes "a---b".
      if (after_space && !joined.empty()) joined.push_back('-');
      after_space = false;
      joined.append(lower, i, d.width);
    }
    i += d.width;
  }
  std::string_view out = TrimHyphens(joined);
  if (RuneCount(out) > kMaxTagRunes) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < kMaxTagRunes; ++n) end += DecodeRune(out, end).width;
    // The cut can land just after a hyphen: 31 letters, a space and more text end up as 31 runes.
    out = TrimHyphens(out.substr(0, end));
  }
  return std::string(out);
}

std::vector<std::string> NormaliseTags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const auto& t : tags) {
    // Counts kept tags only, so empties and repeats use up no places.
    if (kept.size() == kMaxTags) break;
    std::string n = NormaliseTag(t);
    if (n.empty() || std::find(kept.begin(), kept.end(), n) != kept.end()) continue;
    kept.push_back(std::move(n));
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace tindrell::proto
