/*
 * Turns what the pool knows of its relays into short texts for an operator. RowFor builds one row,
 * taking the problem from RelayErrorInWords and the limits from LimitsInWords, and turns to
 * UnmetDemand when there is no failure to report. RelaySummary and AlarmFor look at the whole list
 * and count connected relays the same way. Results depend only on the arguments; nothing is kept
 * between calls.
 */
#include "nostr/relaystatus.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "proto/unicode.hpp"

namespace tindrell::nostr {

namespace {

// NIP-01's prefixes, in the words an operator reads.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPrefixes = {{
    {"auth-required:", "asks for sign-in (AUTH)"},
    {"restricted:", "refuses this account (restricted)"},
    {"rate-limited:", "rate-limited"},
    {"pow:", "needs proof of work"},
    {"blocked:", "has blocked this account"},
    {"duplicate:", "already has the event"},
    {"invalid:", "calls the event invalid"},
    {"error:", "reports an error of its own"},
}};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Age(std::int64_t seconds) {
  // An event time ahead of the local clock reads as "0s ago".
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s ago";
  // Units round down: 119 seconds is "1m ago", 3599 is "59m ago".
  if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
  return std::to_string(seconds / 86400) + "d ago";
}

}  // namespace

std::string RelayErrorInWords(std::string_view err, bool connected) {
  if (err.empty()) return {};
  // A refusal reads "... msg: <the relay's message>"; its last occurrence is
  // the relay's own text (a URL in front may hold anything).
  const auto at = err.rfind("msg: ");
  // Skipped when a "msg: " is present, so a relay that uses the same phrase in its refusal is not
  // taken for the pool's own size check.
  if (const auto big = err.find(kEventTooLarge); big != std::string_view::npos && at == std::string_view::npos) {
    // "...: its limit is N bytes"
    std::string_view rest = err.substr(big + kEventTooLarge.size());
    const auto digits = rest.find_first_of("0123456789");
    std::int64_t n = 0;
    // Without a digit the loop never runs, n stays 0 and the wording without a number is used.
    for (std::size_t i = digits; i != std::string_view::npos && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      // Leaves before the next multiplication could overflow: n is at most 2^50 here, and ten
      // times that still fits in 64 bits.
      if (n > (std::int64_t{1} << 50)) break;
      n = n * 10 + (rest[i] - '0');
    }
    // Rounds down: 65536 reads "64 KiB", 1500 reads "1 KiB", 1000 reads "1000 bytes".
    if (n >= 1024) return "refuses events over " + std::to_string(n / 1024) + " KiB";
    if (n > 0) return "refuses events over " + std::to_string(n) + " bytes";
    return "refuses events this large";
  }
  if (at == std::string_view::npos && connected && err.ends_with(base::kDeadlineExceeded.Text())) {
    return "did not confirm the event in time";
  }
  // Must follow the two checks above, since their texts carry no "msg: " either.
  if (at == std::string_view::npos) return "not reachable";
  std::string_view msg = Trim(err.substr(at + 5));
  for (const auto& [prefix, words] : kPrefixes) {
    // The prefix has to open the message in lowercase: "pow: 28 bits" gives "needs proof of work",
    // while "Blocked: x" falls through to the relay's own words.
    if (msg.substr(0, prefix.size()) == prefix) return std::string(words);
  }
  if (msg.empty()) return "refused the event";
  // The relay chooses this text, so it is cut to 200 bytes and made visible before it is shown.
  return "refused: " + proto::VisibleText(msg.substr(0, 200));
}

std::string LimitsInWords(const RelayInfo& info) {
  std::vector<std::string> parts;
  if (info.paymentRequired) parts.emplace_back("paid relay");
  if (info.minPowDifficulty) parts.push_back("proof of work of " + std::to_string(*info.minPowDifficulty) + " bits");
  if (info.authRequired) parts.emplace_back("sign-in required");
  if (info.restrictedWrites) parts.emplace_back("writes restricted");
  if (info.maxMessageLength) {
    const auto n = *info.maxMessageLength;
    parts.push_back("messages up to " + (n >= 1024 ? std::to_string(n / 1024) + " KiB" : std::to_string(n) + " bytes"));
  }
  if (info.maxContentLength) parts.push_back("content up to " + std::to_string(*info.maxContentLength) + " characters");
  std::string out;
  // The separator goes in only once out holds something, so no parts give an empty text.
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Payment is named first when both apply. Sign-in and restricted writes are not counted here,
// though LimitsInWords lists them.
std::string UnmetDemand(const RelayInfo& info) {
  if (info.paymentRequired) return "takes events only from paying accounts";
  if (info.minPowDifficulty) {
    return "needs proof of work of " + std::to_string(*info.minPowDifficulty) +
           " bits, which this client's requests do not carry";
  }
  return {};
}

RelayRow RowFor(const RelayStatus& s, std::int64_t nowUnix) {
  RelayRow r;
  r.url = proto::VisibleText(s.health.URL);
  r.state = !s.health.Connected ? "not connected" : s.health.Degraded ? "degraded" : "connected";
  r.lastEvent = s.health.LastEvent > 0 ? Age(nowUnix - s.health.LastEvent) : "—";
  r.lastOK = s.lastOKMillis >= 0 ? std::to_string(s.lastOKMillis) + " ms" : "—";
  r.problem = RelayErrorInWords(s.health.Error, s.health.Connected);
  if (s.info) {
    r.limits = LimitsInWords(*s.info);
    // A reported failure takes precedence over what the document demands.
    if (r.problem.empty()) r.problem = UnmetDemand(*s.info);
  } else if (!s.infoSettled) {
    // A document that was settled without info leaves limits empty rather than "—".
    r.limits = "—";
  }
  return r;
}

std::string RelaySummary(const std::vector<RelayStatus>& all) {
  std::size_t up = 0;
  for (const auto& s : all) up += s.health.Connected ? 1 : 0;
  return "Relays: " + std::to_string(up) + " of " + std::to_string(all.size()) + " connected";
}

RelayAlarm AlarmFor(const std::vector<RelayStatus>& all) {
  std::size_t up = 0;
  for (const auto& s : all) up += s.health.Connected ? 1 : 0;
  // An empty list also ends here, as no relay is connected.
  if (up == 0) return RelayAlarm::alarm;
  // Doubling avoids rounding: 3 of 7 warns (6 < 7), 2 of 4 does not.
  if (up * 2 < all.size()) return RelayAlarm::warning;
  return RelayAlarm::none;
}

}  // namespace tindrell::nostr
