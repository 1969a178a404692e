#include "client/sysinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace tindrell;

namespace {

TEST(HumanBytes, UnitsAndRounding) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  // The unit is picked before rounding: 1048575 is still below 1 MiB, and 1048575 / 1024 =
  // 1023.999 prints as 1024.0 KiB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1'048'575, "1024.0 KiB"},
      {1'048'576, "1.0 MiB"},
      {5ull << 40, "5.0 TiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::humanBytes(c.n), c.want) << c.n;
}

TEST(FormatInfo, MinimalAndFullReports) {
  proto::SysInfoOK min;
  min.hostname = "h";
  min.os = "linux";
  min.arch = "amd64";
  EXPECT_EQ(client::formatInfo(min), "h (linux/amd64)\n  Elevated:      false\n");

  proto::SysInfoOK i = min;
  i.os_version = "12";
  i.cpu_cores = 8;
  i.mem_total_bytes = 2048;
  i.mem_free_bytes = 1024;
  i.uptime_sec = 26 * 3600 + 3 * 60 + 12;
  i.pending_reboot = true;
  i.agent_version = "1.4.2";
  proto::DiskInfo root;
  root.mount = "/";
  root.total_bytes = 2048;
  root.free_bytes = 1024;
  // A mount wider than its column still gets one space after it, and its unset sizes print as 0 B.
  proto::DiskInfo longMount;
  longMount.mount = "/a-very-long-mount";
  i.disks = {root, longMount};
  proto::NetInterface up;
  up.name = "eth0";
  up.addrs = {"10.0.0.2/24", "fe80::1/64"};
  up.up = true;
  // An interface that is down must leave no line in the report, so eth1 is absent from the
  // expected text.
  proto::NetInterface down = up;
  down.name = "eth1";
  down.up = false;
  i.interfaces = {up, down};
  i.users = {"ann", "bo"};
  EXPECT_EQ(client::formatInfo(i),
            "h (linux/amd64)\n"
            "  OS version:    12\n"
            "  Cores:         8\n"
            "  Memory:        1.0 KiB available of 2.0 KiB\n"
            "  Uptime:        26h3m12s\n"
            "  Elevated:      false\n"
            "  Reboot:        PENDING\n"
            "  Agent:         1.4.2\n"
            "  disk /          1.0 KiB free of 2.0 KiB\n"
            "  disk /a-very-long-mount 0 B free of 0 B\n"
            "  net  eth0       10.0.0.2/24, fe80::1/64\n"
            "  Users:         ann, bo\n");
}

// The uptime is the agent's number: however large, it shows as a positive
// duration (past about 292 years it stays at that limit).
TEST(FormatInfo, UptimeOfAnyReportedLength) {
  struct Case {
    std::int64_t sec;
    std::string line;  // "" when there is none
  };
  const std::vector<Case> cases = {
      {59, "59s"},
      {185, "3m5s"},
      {3600, "1h0m0s"},
      {9'200'000'000, "2555555h33m20s"},
      {9'223'372'036, "2562047h47m16s"},
      {9'223'372'037, "2562047h47m16s"},
      {9'300'000'000, "2562047h47m16s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16s"},
      {0, ""},
      {-5, ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const Case& c : cases) {
    proto::SysInfoOK i;
    i.hostname = "h";
    i.os = "linux";
    i.arch = "amd64";
    i.uptime_sec = c.sec;
    const std::string want = "h (linux/amd64)\n" + (c.line.empty() ? "" : "  Uptime:        " + c.line + "\n") +
                             "  Elevated:      false\n";
    EXPECT_EQ(client::formatInfo(i), want) << c.sec;
  }
}

TEST(FormatInfo, AgentTextCannotControlTheTerminal) {
  proto::SysInfoOK i;
  i.hostname = "h\x1b]52;c;ZXZpbA==\x07";
  i.os = "linux\r\nFAKE LINE";
  // Split in two because "\x9b2J" would take the 2 as a further hex digit. The two bytes are UTF-8
  // for U+009B, the one-character form of ESC [.
  i.arch = "\xc2\x9b" "2J";
  i.users = {"ann\x1b[6n"};
  const std::string out = client::formatInfo(i);
  for (const char c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would wrongly count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 && c != '\n') << "control byte " << int(u);
  }
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);  // no forged lines
}

}  // namespace
