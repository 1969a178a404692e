/*
 * Turns version text into numbers plus a suffix and decides from those whether an update is newer.
 * isNewer parses both sides with splitVersion and says no when either fails. The other two
 * functions work on raw text and need no parsing.
 */
#include "selfupdate/version.hpp"

#include <algorithm>
#include <charconv>

namespace tindrell::selfupdate {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Version> splitVersion(std::string_view text) {
  text = trim(text);
  // One leading v is dropped after trimming, so " v1.2.0" reads as 1.2.0; a second v fails the
  // digit check.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  // The first - or + ends the numeric part: "1.0.0-rc1+b2" gives 1, 0, 0 and the suffix "rc1+b2".
  const auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) {
    v.suffix = std::string(text.substr(cut + 1));
    text = text.substr(0, cut);
  }
  if (text.empty()) return std::nullopt;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    // The empty check catches "1..2" and a trailing dot as in "1.".
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;  // too large
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool isNewer(std::string_view current, std::string_view candidate) {
  const auto cur = splitVersion(current);
  const auto cand = splitVersion(candidate);
  if (!cur || !cand) return false;
  // A missing number counts as 0, so 1.2 equals 1.2.0; a fourth number is parsed but has no say.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t a = i < cur->numbers.size() ? cur->numbers[i] : 0;
    const std::uint64_t b = i < cand->numbers.size() ? cand->numbers[i] : 0;
    if (a != b) return a < b;
  }
  // With equal numbers, a suffix marks the earlier one: 1.0.0-rc1 gives way to 1.0.0, not the
  // reverse.
  if (!cur->suffix.empty() && cand->suffix.empty()) return true;
  if (!cur->suffix.empty() && !cand->suffix.empty()) return cand->suffix > cur->suffix;
  return false;
}

std::string displayVersion(std::string_view build) { return build.empty() ? "dev" : std::string(build); }

bool usableTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

}  // namespace tindrell::selfupdate
