/*
 * Turns checksum text into a map from file name to digest. ParseSums cuts off one line at a time,
 * splits it with fields, and skips a line that does not fit instead of failing, so unusable text
 * gives an empty map.
 */
#include "selfupdate/sums.hpp"

#include <vector>

namespace tindrell::selfupdate {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// Runs of white space count as one separator, and no empty field is returned; ParseSums relies on
// that when it calls front() on a field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseSums(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto f = fields(line);
    if (f.empty() || f.front().front() == '#' || f.size() != 2 || f[0].size() != 64) continue;
    std::string digest;
    digest.reserve(64);
    bool hex = true;
    for (char c : f[0]) {
      // Folded before the test, so "AB" is accepted and stored as "ab".
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      digest.push_back(c);
    }
    std::string_view name = f[1];
    if (name.front() == '*') name.remove_prefix(1);
    // A name of just "*" is empty once the mark is removed, and is skipped.
    if (!hex || name.empty()) continue;
    out[std::string(name)] = std::move(digest);
  }
  return out;
}

}  // namespace tindrell::selfupdate
