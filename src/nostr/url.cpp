#include "nostr/url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

#include "base/hostport.hpp"
#include "nostr/ascii.hpp"

namespace tindrell::nostr {

using base::Error;
namespace urls = boost::urls;

namespace {

using ascii::ToLower;
using ascii::TrimSpace;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// True when a host name ends in a label that is a number (decimal, or hex
// with "0x"), ignoring one trailing dot. Name resolution reads such a name as
// an IPv4 address in one of inet_aton's shorthand forms (127.1, 10.1,
// 0x7f.0.0.1, 2130706433, 0177.0.0.1), which the address checks here would
// never see, so it is refused rather than interpreted. No top-level domain is
// numeric, so no real host name is lost.
bool EndsInNumber(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (AllDigits(last)) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  for (char c : last.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// True when the first `bits` bits of `a` equal those of `prefix`.
template <std::size_t N>
bool InPrefix(const std::uint8_t* a, const std::array<std::uint8_t, N>& prefix, unsigned bits) {
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (a[i] != prefix[i]) return false;
  }
  if (bits % 8 != 0) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
    if ((a[bits / 8] & mask) != (prefix[bits / 8] & mask)) return false;
  }
  return true;
}

struct V4Net {
  std::array<std::uint8_t, 4> net;
  unsigned bits;
};
struct V6Net {
  std::array<std::uint8_t, 16> net;
  unsigned bits;
};

constexpr V4Net kV4NotGlobal[] = {
    {{10, 0, 0, 0}, 8},       {{172, 16, 0, 0}, 12},  {{192, 168, 0, 0}, 16}, {{100, 64, 0, 0}, 10},
    {{192, 0, 0, 0}, 24},     {{192, 0, 2, 0}, 24},   {{198, 18, 0, 0}, 15},  {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},   {{169, 254, 0, 0}, 16},  // link-local
    {{224, 0, 0, 0}, 4},                                // multicast
    {{127, 0, 0, 0}, 8},                                // loopback
};

constexpr V6Net kV6NotGlobal[] = {
    {{0xfc}, 7},               // unique local (private)
    {{0xff}, 8},               // multicast
    {{0xfe, 0x80}, 10},        // link-local
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
};

// The port text exactly as written in the authority of `u` (which has one),
// or nothing when no ':' follows the host. Boost.URL ends the port at the
// first non-digit and reads the rest as path, so a port like "44x" has to be
// read from the text itself.
std::optional<std::string_view> RawPort(std::string_view u) {
  const auto colon_slashes = u.find("//");
  if (colon_slashes == std::string_view::npos) return std::nullopt;
  const std::size_t auth_begin = colon_slashes + 2;
  const std::size_t auth_end = std::min(u.find_first_of("/?#", auth_begin), u.size());
  const std::string_view auth = u.substr(auth_begin, auth_end - auth_begin);
  const auto at = auth.find('@');
  std::size_t host_end = at == std::string_view::npos ? 0 : at + 1;
  if (host_end < auth.size() && auth[host_end] == '[') {
    const auto close = auth.find(']', host_end);
    if (close == std::string_view::npos) return std::nullopt;
    host_end = close;
  }
  const auto colon = auth.find(':', host_end);
  if (colon == std::string_view::npos) return std::nullopt;
  return auth.substr(colon + 1);
}

// Parses a URI reference, refusing what Boost.URL 1.81 lets through when a
// port is followed by non-digits: an authority followed by a relative path.
std::optional<urls::url_view> ParseURL(std::string_view s) {
  auto r = urls::parse_uri_reference(s);
  if (!r) return std::nullopt;
  if (r->has_authority() && !r->encoded_path().empty() && r->encoded_path().front() != '/') return std::nullopt;
  return *r;
}

}  // namespace

bool IPAddress::Is4() const {
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return InPrefix(bytes.data(), kMapped, 96);
}

std::string IPAddress::String() const {
  if (Is4()) {
    return urls::ipv4_address(urls::ipv4_address::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]})
        .to_string();
  }
  return urls::ipv6_address(bytes).to_string();
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  if (auto v4 = urls::parse_ipv4_address(text)) {
    const auto b = v4->to_bytes();
    ip.bytes[10] = ip.bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip.bytes[12 + i] = b[i];
    return ip;
  }
  if (auto v6 = urls::parse_ipv6_address(text)) {
    ip.bytes = v6->to_bytes();
    return ip;
  }
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  if (auto ip = ParseIP(host)) {
    if (ip->Is4()) return ip->bytes[12] == 127;
    static constexpr std::array<std::uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip->bytes == kLoop6;
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string h = ToLower(host);
  return h == "localhost" || EndsWith(h, ".localhost");
}

bool isGlobalUnicast(const IPAddress& ip) {
  if (ip.Is4()) {
    const std::uint8_t* a = ip.bytes.data() + 12;
    // 0.0.0.0/8 (unspecified included), 240.0.0.0/4 (broadcast included).
    if (a[0] == 0 || a[0] >= 240) return false;
    for (const auto& n : kV4NotGlobal) {
      if (InPrefix(a, n.net, n.bits)) return false;
    }
    return true;
  }
  static constexpr std::array<std::uint8_t, 16> kZero{};
  static constexpr std::array<std::uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.bytes == kZero || ip.bytes == kLoop6) return false;
  for (const auto& n : kV6NotGlobal) {
    if (InPrefix(ip.bytes.data(), n.net, n.bits)) return false;
  }
  return true;
}

Error ValidateRelayURL(std::string_view raw, bool allow_private) {
  if (TrimSpace(raw).empty()) return Error::New("nostrx: relay url is empty");
  if (TrimSpace(raw).size() != raw.size()) {
    return Error::New("nostrx: relay url " + base::Quote(raw) + " has surrounding whitespace");
  }
  if (raw.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Error::New("nostrx: relay url contains whitespace");
  }

  // Parsed leniently: a non-numeric port should fail the port check below,
  // not this one.
  auto parsed = urls::parse_uri_reference(raw);
  if (!parsed) {
    return Error::New("nostrx: relay url " + base::Quote(raw) + " is not parseable: " + parsed.error().message());
  }
  const urls::url_view& u = *parsed;

  if (!u.has_authority()) return Error::New("nostrx: relay url " + base::Quote(raw) + " is not in host form");
  if (u.has_userinfo()) return Error::New("nostrx: relay url must not carry credentials");
  if (u.has_fragment() || raw.find('#') != std::string_view::npos) {
    return Error::New("nostrx: relay url must not carry a fragment");
  }

  const std::string scheme = ToLower(u.scheme());
  if (scheme != "ws" && scheme != "wss") {
    return Error::New("nostrx: relay url scheme " + base::Quote(u.scheme()) + " is not ws or wss");
  }

  // The host without brackets or port, percent-decoded for names.
  std::string host;
  std::optional<IPAddress> ip;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      host = std::string(u.encoded_host_address());
      ip = ParseIP(host);
      break;
    case urls::host_type::ipvfuture:
      host = std::string(u.host_ipvfuture());
      break;
    default:
      host = u.host_name();
      break;
  }
  if (host.empty()) return Error::New("nostrx: relay url " + base::Quote(raw) + " has no host");
  if (!ip && u.host_type() == urls::host_type::name && EndsInNumber(host)) {
    return Error::New("nostrx: relay host " + base::Quote(host) +
                      " is an address in shorthand form; write an IPv4 address as four decimal numbers");
  }

  const std::optional<std::string_view> port = RawPort(raw);
  if (port && !port->empty()) {
    if (!base::ParsePort(*port)) return Error::New("nostrx: relay url has an invalid port " + base::Quote(*port));
  }

  const bool loopback = isLoopbackHost(host);
  if (scheme == "ws" && !loopback) {
    return Error::New("nostrx: plaintext ws:// is only allowed for a loopback host, got " + base::Quote(host));
  }

  if (ip) {
    if (!loopback && !allow_private && !isGlobalUnicast(*ip)) {
      return Error::New("nostrx: relay url address " + ip->String() + " is not a public address");
    }
    return {};
  }

  if (loopback || allow_private) return {};
  std::string name = ToLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.find('.') == std::string::npos) {
    return Error::New("nostrx: relay host " + base::Quote(host) +
                      " is a single-label name; use a fully qualified host");
  }
  for (std::string_view suffix : {".local", ".internal", ".localdomain", ".home.arpa"}) {
    if (EndsWith(name, suffix)) return Error::New("nostrx: relay host " + base::Quote(host) + " is a link-local name");
  }
  return {};
}

std::string NormalizeRelayURL(std::string_view raw) {
  const std::string_view trimmed = TrimSpace(raw);
  auto parsed = ParseURL(trimmed);
  if (!parsed) return std::string(trimmed);
  const urls::url_view& u = *parsed;

  std::string out;
  out.reserve(trimmed.size());
  if (u.has_scheme()) {
    out += ToLower(u.scheme());
    out += ':';
  }
  if (u.has_authority()) {
    out += "//";
    if (u.has_userinfo()) {
      out += u.encoded_userinfo();
      out += '@';
    }
    out += ToLower(u.encoded_host_and_port());
  }
  std::string_view path = u.encoded_path();
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out += path;
  if (u.has_query()) {
    out += '?';
    out += u.encoded_query();
  }
  if (u.has_fragment()) {
    out += '#';
    out += u.encoded_fragment();
  }
  return out;
}

}  // namespace tindrell::nostr
