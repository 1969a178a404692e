// ASCII-only text helpers for keys and relay addresses: these texts are
// ASCII by definition, so nothing here needs Unicode case rules.
#pragma once

#include <string>
#include <string_view>

namespace tindrell::nostr::ascii {

inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kWs);
  return s.substr(b, e - b + 1);
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tindrell::nostr::ascii
