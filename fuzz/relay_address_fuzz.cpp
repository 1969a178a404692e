// Feeds arbitrary text to the relay-address parser and to the settings-list
// reader over it. Whatever comes in, an accepted address comes out in a
// canonical text that reads back as itself and holds nothing the WebRTC
// stack refuses (scheme, transport, port range, no user part, path, space or
// control character); a shown address carries no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "turn/config.hpp"
#include "turn/relayaddr.hpp"

namespace {

using namespace tindrell;

void checkCanonical(const std::string& text) {
  auto again = turn::ParseRelayAddress(text);
  if (!again || again->Text() != text) std::abort();
  if (text.rfind("turn:", 0) != 0 && text.rfind("turns:", 0) != 0) std::abort();
  if (text.size() > turn::kMaxRelayAddressLength) std::abort();
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '@' || c == '/' || c == '#' || c == '%') std::abort();
  }
  const std::size_t q = text.find('?');
  if (q != std::string::npos && text.substr(q) != "?transport=udp" && text.substr(q) != "?transport=tcp") std::abort();
  if (again->port == 0 && text.substr(0, q).find(':', 6) != std::string::npos && again->host.front() != '[') {
    std::abort();
  }
}

void checkShown(const std::string& shown) {
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = turn::ParseRelayAddress(text);
  if (a) {
    checkCanonical(a->Text());
    if (a->scheme != "turn" && a->scheme != "turns") std::abort();
  } else if (a.error().Text().empty()) {
    std::abort();
  }
  checkShown(turn::ShownRelayAddress(text));

  turn::RelayNotes notes;
  for (const auto& u : turn::ParseTurnURLs(text, &notes)) checkCanonical(u);
  if (notes.named.size() > turn::RelayNotes::kNamed || notes.named.size() > notes.skipped) std::abort();
  for (const auto& n : notes.named) checkShown(n);
  return 0;
}
