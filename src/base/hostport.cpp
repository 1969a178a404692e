#include "base/hostport.hpp"

namespace tindrell::base {

namespace {

std::optional<std::uint16_t> digits(std::string_view text, std::uint32_t least) {
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v < least) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<std::uint16_t> ParsePort(std::string_view text) { return digits(text, 1); }

Result<HostPort> SplitHostPort(std::string_view address, PortZero zero) {
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close == std::string_view::npos) return Error::New("missing port in address");
    out.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error::New("missing port in address");
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return Error::New("too many colons in address");
  }
  const auto n = digits(port, zero == PortZero::allowed ? 0 : 1);
  if (!n) return Error::New("invalid port " + Quote(port));
  out.port = *n;
  return out;
}

}  // namespace tindrell::base
