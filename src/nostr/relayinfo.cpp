/*
 * Reads a relay's information document into a RelayInfo and derives the HTTP address for it.
 * ParseRelayInfo fails only on oversized, malformed or non-object text; past that, it looks up
 * each "limitation" member on its own through Bound or Flag, so one bad value leaves its field at
 * the default and the others still count.
 */
#include "nostr/relayinfo.hpp"

#include <boost/json.hpp>

namespace tindrell::nostr {

namespace json = boost::json;

namespace {

// A positive whole number up to `max`, else nothing.
std::optional<std::int64_t> Bound(const json::object& o, std::string_view key, std::int64_t max) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  std::int64_t v = 0;
  if (it->value().is_int64()) {
    v = it->value().get_int64();
  } else if (it->value().is_uint64()) {
    // Compared while still unsigned: a value above the int64 range would turn negative in the cast
    // below.
    if (it->value().get_uint64() > static_cast<std::uint64_t>(max)) return std::nullopt;
    v = static_cast<std::int64_t>(it->value().get_uint64());
  } else {
    return std::nullopt;
  }
  // Zero counts as not stated, so a "min_pow_difficulty" of 0 leaves that field empty.
  if (v <= 0 || v > max) return std::nullopt;
  return v;
}

// Only a JSON true counts; a missing member, 1 or "true" in quotes gives false.
bool Flag(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

}  // namespace

base::Result<RelayInfo> ParseRelayInfo(std::string_view text) {
  if (text.size() > kRelayInfoMax) return base::Error::New("relay information document too large");
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Error::New("relay information document is not JSON: " + ec.message());
  if (!v.is_object()) return base::Error::New("relay information document is not a JSON object");
  RelayInfo info;
  const auto& doc = v.get_object();
  auto lim = doc.find("limitation");
  // A document without a usable "limitation" is still valid and returns the defaults, not an
  // error.
  if (lim == doc.end() || !lim->value().is_object()) return info;
  const auto& l = lim->value().get_object();
  // A limit below what any event needs would be a broken document, not a
  // policy: such values are ignored rather than refusing everything.
  constexpr std::int64_t kSmallest = 512;
  // A stated 511 is dropped and 512 is kept.
  if (auto m = Bound(l, "max_message_length", std::int64_t{1} << 40); m && *m >= kSmallest) info.maxMessageLength = m;
  if (auto m = Bound(l, "max_content_length", std::int64_t{1} << 40); m && *m >= kSmallest) info.maxContentLength = m;
  if (auto m = Bound(l, "min_pow_difficulty", 256)) info.minPowDifficulty = static_cast<int>(*m);
  info.authRequired = Flag(l, "auth_required");
  info.paymentRequired = Flag(l, "payment_required");
  info.restrictedWrites = Flag(l, "restricted_writes");
  return info;
}

std::string RelayInfoURL(const std::string& relayURL) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (lower(std::string_view(relayURL).substr(0, 6)) == "wss://") return "https://" + relayURL.substr(6);
  if (lower(std::string_view(relayURL).substr(0, 5)) == "ws://") return "http://" + relayURL.substr(5);
  return relayURL;
}

}  // namespace tindrell::nostr
