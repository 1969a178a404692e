#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/hostport.hpp"

namespace tindrell::base {
namespace {

// The rows marked "was" are where the command line, the port prompt, the
// forward sheet, the sockets and the relay URLs used to read a port
// differently.
TEST(ParsePort, OneReadingForEveryPortText) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"22", 22},
      {"1", 1},
      {"65535", 65535},
      {"022", 22},
      {"000022", 22},  // was refused by the command line and the sockets (more than five characters)
      {" 22", std::nullopt},  // was 22 at the port prompt, which trims before it asks
      {"22 ", std::nullopt},
      {"+22", std::nullopt},
      {"-22", std::nullopt},  // was -22 from the forward sheet, left to validation
      {"0", std::nullopt},    // was a valid listening address for the sockets
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"22x", std::nullopt},
      {"0x16", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"２２", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.want) << '"' << c.text << '"';
}

TEST(SplitHostPort, HostsPortsAndWhyNot) {
  const struct {
    const char* address;
    PortZero zero;
    const char* host;  // nullptr: refused with `why`
    std::uint16_t port;
    const char* why;
  } cases[] = {
      {"127.0.0.1:22", PortZero::refused, "127.0.0.1", 22, ""},
      {"[::1]:22", PortZero::refused, "::1", 22, ""},
      {"localhost:022", PortZero::refused, "localhost", 22, ""},
      {":22", PortZero::refused, "", 22, ""},
      {"127.0.0.1:0", PortZero::allowed, "127.0.0.1", 0, ""},
      {"127.0.0.1:0", PortZero::refused, nullptr, 0, "invalid port \"0\""},
      {"host:", PortZero::refused, nullptr, 0, "invalid port \"\""},
      {"host:65536", PortZero::allowed, nullptr, 0, "invalid port \"65536\""},
      {"host: 22", PortZero::refused, nullptr, 0, "invalid port \" 22\""},
      {"host:22x", PortZero::refused, nullptr, 0, "invalid port \"22x\""},
      {"host:+22", PortZero::refused, nullptr, 0, "invalid port \"+22\""},
      {"host", PortZero::refused, nullptr, 0, "missing port in address"},
      {"", PortZero::refused, nullptr, 0, "missing port in address"},
      {"[::1]", PortZero::refused, nullptr, 0, "missing port in address"},
      {"[::1]22", PortZero::refused, nullptr, 0, "missing port in address"},
      {"::1:22", PortZero::refused, nullptr, 0, "too many colons in address"},
  };
  for (const auto& c : cases) {
    const auto got = SplitHostPort(c.address, c.zero);
    if (c.host == nullptr) {
      ASSERT_FALSE(got.ok()) << c.address;
      EXPECT_EQ(got.error().Text(), c.why) << c.address;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().Text();
    EXPECT_EQ(got->host, c.host) << c.address;
    EXPECT_EQ(got->port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace tindrell::base
