#include "turn/relayaddr.hpp"

#include "base/log.hpp"
#include "proto/unicode.hpp"

namespace tindrell::turn {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kShownLength = 80;

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isLabelChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Why an address cannot be used; said after the address itself.
constexpr const char* kNoScheme = "it must start with turn: or turns:";
constexpr const char* kNoHost = "it has no host";
constexpr const char* kUserInfo = "a user name or password does not belong in the address";
constexpr const char* kPath = "a path does not belong in the address";
constexpr const char* kBadHost = "the host is not a name or an IP address";
constexpr const char* kBadPort = "the port must be a number from 1 to 65535";
constexpr const char* kBadQuery = "the only setting it may carry is transport=udp or transport=tcp";
constexpr const char* kTooLong = "it is too long";

bool validIPv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    const std::string_view p = s.substr(start, dot - start);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

// Dotted labels of letters, digits, '-' and '_' (RFC 1123 names; '_' occurs
// in service names). Digits and dots alone must make an IPv4 address:
// 1.2.3.999 is a broken address, not a name.
bool validName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  bool numeric = true;
  std::size_t start = 0;
  while (start <= h.size()) {
    std::size_t dot = h.find('.', start);
    if (dot == std::string_view::npos) dot = h.size();
    const std::string_view label = h.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!isLabelChar(c)) return false;
      numeric = numeric && isDigit(c);
    }
    start = dot + 1;
  }
  return !numeric || validIPv4(h);
}

// RFC 4291 text forms: up to eight groups of one to four hex digits, one
// "::" at most, an IPv4 address in place of the last two groups. No zone.
bool validIPv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  const std::size_t gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
  const auto groups = [](std::string_view part, bool last, int* count) {
    if (part.empty()) return true;
    std::size_t start = 0;
    while (start <= part.size()) {
      std::size_t colon = part.find(':', start);
      if (colon == std::string_view::npos) colon = part.size();
      const std::string_view g = part.substr(start, colon - start);
      const bool final = colon == part.size();
      if (final && last && g.find('.') != std::string_view::npos) {
        if (!validIPv4(g)) return false;
        *count += 2;
        return true;
      }
      if (g.empty() || g.size() > 4) return false;
      for (char c : g) {
        if (!isHex(c)) return false;
      }
      ++*count;
      start = colon + 1;
    }
    return true;
  };
  int count = 0;
  if (gap == std::string_view::npos) return groups(s, true, &count) && count == 8;
  const std::string_view head = s.substr(0, gap);
  const std::string_view tail = s.substr(gap + 2);
  if (!groups(head, false, &count) || !groups(tail, true, &count)) return false;
  return count <= 7;
}

Result<std::uint16_t> parsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return Error::New(kBadPort);
  std::uint32_t v = 0;
  for (char c : p) {
    if (!isDigit(c)) return Error::New(kBadPort);
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return Error::New(kBadPort);
  return static_cast<std::uint16_t>(v);
}

// Cut at a character boundary, never inside a UTF-8 sequence.
std::string cut(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s + "…";
}

}  // namespace

std::string RelayAddress::Text() const {
  std::string out = scheme + ":" + host;
  if (port != 0) out += ":" + std::to_string(port);
  if (!transport.empty()) out += "?transport=" + transport;
  return out;
}

bool ClaimsRelayScheme(std::string_view text) {
  const std::string_view t = trim(text);
  return startsWithFold(t, "turn:") || startsWithFold(t, "turns:");
}

Result<RelayAddress> ParseRelayAddress(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() > kMaxRelayAddressLength) return Error::New(kTooLong);
  RelayAddress a;
  if (startsWithFold(t, "turns:")) {
    a.scheme = "turns";
  } else if (startsWithFold(t, "turn:")) {
    a.scheme = "turn";
  } else {
    return Error::New(kNoScheme);
  }
  t.remove_prefix(a.scheme.size() + 1);

  std::string_view query;
  if (const std::size_t q = t.find('?'); q != std::string_view::npos) {
    query = t.substr(q + 1);
    t = t.substr(0, q);
    // "turn:h?" asks for a setting and names none.
    if (query.empty()) return Error::New(kBadQuery);
  }
  if (t.find('@') != std::string_view::npos) return Error::New(kUserInfo);
  if (t.find('/') != std::string_view::npos) return Error::New(kPath);
  if (t.empty()) return Error::New(kNoHost);

  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  if (t.front() == '[') {
    const std::size_t close = t.find(']');
    if (close == std::string_view::npos || !validIPv6(t.substr(1, close - 1))) return Error::New(kBadHost);
    host = t.substr(0, close + 1);
    const std::string_view after = t.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New(kBadHost);
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = t.find(':');
    host = t.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = t.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty()) return Error::New(kNoHost);
    if (!validName(host)) return Error::New(kBadHost);
  }
  if (hasPort) {
    auto p = parsePort(port);
    if (!p) return p.error();
    a.port = *p;
  }
  a.host = std::string(host);

  if (!query.empty()) {
    const std::size_t eq = query.find('=');
    if (eq == std::string_view::npos || !equalFold(query.substr(0, eq), "transport")) return Error::New(kBadQuery);
    const std::string_view value = query.substr(eq + 1);
    if (equalFold(value, "udp")) {
      a.transport = "udp";
    } else if (equalFold(value, "tcp")) {
      a.transport = "tcp";
    } else {
      return Error::New(kBadQuery);
    }
  }
  return a;
}

std::string ShownRelayAddress(std::string_view text) {
  std::string_view t = trim(text);
  std::string shown;
  const std::size_t at = t.find('@');
  if (at != std::string_view::npos) {
    const std::size_t colon = t.find(':');
    const std::size_t keep = colon != std::string_view::npos && colon < at ? colon + 1 : 0;
    shown = std::string(t.substr(0, keep)) + "…" + std::string(t.substr(at));
  } else {
    shown = std::string(t.substr(0, kShownLength * 4));
  }
  // A tab would pass as visible text; in an address it is as foreign as
  // any other control character.
  for (char& c : shown) {
    if (c == '\t') c = ' ';
  }
  return cut(proto::VisibleText(shown), kShownLength);
}

void RelayNotes::skip(std::string_view address, const Error& why) {
  ++skipped;
  if (named.size() < kNamed) named.push_back(base::Quote(ShownRelayAddress(address)) + " (" + why.Text() + ")");
}

std::string RelayNotes::Text() const {
  std::string out;
  if (skipped > 0) {
    out = std::to_string(skipped) + (skipped == 1 ? " address" : " addresses") + " skipped: ";
    for (std::size_t i = 0; i < named.size(); ++i) out += (i ? ", " : "") + named[i];
    if (skipped > named.size()) out += " and " + std::to_string(skipped - named.size()) + " more";
  }
  if (overLimit > 0) {
    if (!out.empty()) out += "; ";
    out += std::to_string(overLimit) + " more left out: one answer may give at most " +
           std::to_string(kMaxRelayServers) + " servers and " + std::to_string(kMaxRelayAddresses) + " addresses";
  }
  return out;
}

void RelayNotes::Log() const {
  for (const auto& n : named) base::Log()->Warn("client: relay address skipped", {{"addr", n}});
  if (skipped > named.size()) {
    base::Log()->Warn("client: more relay addresses skipped", {{"count", skipped - named.size()}});
  }
  if (overLimit > 0) {
    base::Log()->Warn("client: relay addresses over the limit left out",
                      {{"count", overLimit}, {"servers", kMaxRelayServers}, {"addresses", kMaxRelayAddresses}});
  }
}

}  // namespace tindrell::turn
