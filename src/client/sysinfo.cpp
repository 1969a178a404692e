#include "client/sysinfo.hpp"

#include <cstdio>

#include "base/timefmt.hpp"
#include "proto/unicode.hpp"

namespace tindrell::client {

namespace {

using proto::VisibleText;

// Pads to `width` characters (not bytes); a longer value is never cut.
std::string padded(const std::string& s, std::size_t width) {
  const std::size_t n = proto::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Two spaces, the label padded to 14 and one space put the value after 17 characters; a longer
// label pushes its value right.
std::string labelled(std::string_view label, const std::string& value) {
  return "  " + padded(std::string(label), 14) + " " + value + "\n";
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + VisibleText(s);
  return out;
}

}  // namespace

std::string humanBytes(std::uint64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    return buf;
  }
  static constexpr char kUnits[] = "KMGTPE";
  // The unit follows the integer division, the printed value the exact
  // quotient: 1,048,575 bytes stay "1024.0 KiB".
  std::uint64_t whole = n;
  int k = 0;
  // At least one division runs, so kUnits[k - 1] has a valid index, and k stops at 6, the last
  // unit. For 1,536 bytes k is 1 and the result is "1.5 KiB".
  while (k < 6 && (k == 0 || whole >= 1024)) {
    whole /= 1024;
    ++k;
  }
  double q = static_cast<double>(n);
  for (int i = 0; i < k; ++i) q /= 1024;
  std::snprintf(buf, sizeof buf, "%.1f %ciB", q, kUnits[k - 1]);
  return buf;
}

std::string formatInfo(const proto::SysInfoOK& i) {
  std::string out = VisibleText(i.hostname) + " (" + VisibleText(i.os) + "/" + VisibleText(i.arch) + ")\n";
  if (!i.os_version.empty()) out += labelled("OS version:", VisibleText(i.os_version));
  if (!i.os_build.empty()) out += labelled("OS build:", VisibleText(i.os_build));
  if (!i.kernel.empty()) out += labelled("Kernel:", VisibleText(i.kernel));
  if (!i.cpu_model.empty()) out += labelled("CPU:", VisibleText(i.cpu_model));
  if (i.cpu_cores > 0) out += labelled("Cores:", std::to_string(i.cpu_cores));
  if (i.mem_total_bytes != 0) {
    out += labelled("Memory:", humanBytes(i.mem_free_bytes) + " available of " + humanBytes(i.mem_total_bytes));
  }
  if (i.uptime_sec > 0) out += labelled("Uptime:", base::GoDuration(base::BoundedSeconds(i.uptime_sec)));
  out += labelled("Elevated:", i.elevated ? "true" : "false");
  if (i.pending_reboot) out += labelled("Reboot:", "PENDING");
  if (!i.agent_version.empty()) out += labelled("Agent:", VisibleText(i.agent_version));
  for (const auto& d : i.disks) {
    out += "  disk " + padded(VisibleText(d.mount), 10) + " " + humanBytes(d.free_bytes) + " free of " +
           humanBytes(d.total_bytes) + "\n";
  }
  for (const auto& n : i.interfaces) {
    if (n.up) out += "  net  " + padded(VisibleText(n.name), 10) + " " + joined(n.addrs) + "\n";
  }
  if (!i.users.empty()) out += labelled("Users:", joined(i.users));
  return out;
}

}  // namespace tindrell::client
