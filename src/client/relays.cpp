/*
 * Turns the relay URLs in an environment variable into a checked list; the first refused URL fails
 * the whole call, so no partial list gets out.
 */
#include "client/relays.hpp"

#include <cstdlib>

#include "nostr/url.hpp"

namespace tindrell::client {

namespace {

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> ParseRelayList(std::string_view text) {
  const std::string prefix = "client: " + std::string(kRelaysEnv);
  std::vector<std::string> out;
  if (Trim(text).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // With no comma left the count is npos and the slice runs to the end. "a, ,b" is cut into a, a
    // blank that is dropped, and b.
    const std::string_view item = Trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!item.empty()) {
      if (base::Error e = nostr::ValidateRelayURL(item, false)) return base::Error::Wrap(prefix, e);
      out.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return base::Error::New(prefix + " holds no relay url");
  return out;
}

base::Result<std::vector<std::string>> RelaysFromEnv() {
  // A string_view does not promise a terminating zero, which getenv needs, hence the temporary
  // string.
  const char* v = std::getenv(std::string(kRelaysEnv).c_str());
  return ParseRelayList(v == nullptr ? std::string_view() : std::string_view(v));
}

}  // namespace tindrell::client
