#include "appmodel/profile.hpp"

#include <cctype>

#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

std::pair<std::string, bool> loadFriendlyName(const state::Store& store) {
  auto text = platform::ReadFile(store.Path(kFriendlyNameFile));
  if (text) {
    std::string_view name = proto::TrimSpace(*text);
    if (!name.empty()) return {std::string(name), false};
  }
  return {suggestedMachineName(), true};
}

base::Error saveFriendlyName(const state::Store& store, std::string_view name) {
  return state::WriteStateFile(store.Dir(), kFriendlyNameFile, name);
}

std::string suggestedMachineName() { return sanitiseMachineName(platform::HostName()); }

namespace {

// suffix must be given in lower case, since only the text's side is folded.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string sanitiseMachineName(std::string_view text) {
  std::string_view s = proto::TrimSpace(text);
  // At most one suffix goes, so "Mac.LOCAL" becomes "Mac" but "mac.local.lan" keeps its ".local".
  if (endsWithFold(s, ".local")) {
    s.remove_suffix(6);
  } else if (endsWithFold(s, ".lan")) {
    s.remove_suffix(4);
  }
  s = proto::TrimSpace(s);
  if (s.size() > kMaxMachineNameBytes) {
    // Cut at a character boundary so a non-ASCII name never ends in half a
    // character.
    std::size_t end = 0;
    while (end < s.size()) {
      // With 63 ASCII bytes before a two-byte character, 63 + 2 exceeds 64, so the cut falls at
      // 63.
      const std::size_t w = proto::DecodeRune(s, end).width;
      if (end + w > kMaxMachineNameBytes) break;
      end += w;
    }
    s = proto::TrimSpace(s.substr(0, end));
  }
  return std::string(s);
}

std::string pairNameFrom(std::string_view name, std::string_view fallback) {
  if (std::string_view n = proto::TrimSpace(name); !n.empty()) return std::string(n);
  if (std::string_view f = proto::TrimSpace(fallback); !f.empty()) return std::string(f);
  return std::string(kDefaultPairName);
}

std::string pairName(std::string_view name) { return pairNameFrom(name, suggestedMachineName()); }

}  // namespace tindrell::app
