// The machine's own description of itself, laid out as the desktop
// console's information report.
#include <cstdio>

#include "base/log.hpp"
#include "cli/cli.hpp"

namespace tindrell::cli {

namespace {

std::string HumanBytes(std::uint64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    return buf;
  }
  static const char kUnits[] = "KMGTPE";
  double q = static_cast<double>(n);
  int k = 0;
  while (k < 6 && (k == 0 || q >= 1024)) {
    q /= 1024;
    ++k;
  }
  std::snprintf(buf, sizeof buf, "%.1f %ciB", q, kUnits[k - 1]);
  return buf;
}

std::string Labelled(std::string_view label, const std::string& value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "  %-14.*s ", static_cast<int>(label.size()), label.data());
  return buf + value + "\n";
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + Printable(s);
  return out;
}

std::string Padded(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string FormatInfo(const proto::SysInfoOK& i) {
  std::string out = Printable(i.hostname) + " (" + Printable(i.os) + "/" + Printable(i.arch) + ")\n";
  if (!i.os_version.empty()) out += Labelled("OS version:", Printable(i.os_version));
  if (!i.os_build.empty()) out += Labelled("OS build:", Printable(i.os_build));
  if (!i.kernel.empty()) out += Labelled("Kernel:", Printable(i.kernel));
  if (!i.cpu_model.empty()) out += Labelled("CPU:", Printable(i.cpu_model));
  if (i.cpu_cores > 0) out += Labelled("Cores:", std::to_string(i.cpu_cores));
  if (i.mem_total_bytes != 0) {
    out += Labelled("Memory:", HumanBytes(i.mem_free_bytes) + " available of " + HumanBytes(i.mem_total_bytes));
  }
  if (i.uptime_sec > 0) out += Labelled("Uptime:", FormatDuration(std::chrono::seconds(i.uptime_sec)));
  out += Labelled("Elevated:", i.elevated ? "true" : "false");
  if (i.pending_reboot) out += Labelled("Reboot:", "PENDING");
  if (!i.agent_version.empty()) out += Labelled("Agent:", Printable(i.agent_version));
  for (const auto& d : i.disks) {
    out += "  disk " + Padded(Printable(d.mount), 10) + " " + HumanBytes(d.free_bytes) + " free of " +
           HumanBytes(d.total_bytes) + "\n";
  }
  for (const auto& n : i.interfaces) {
    if (n.up) out += "  net  " + Padded(Printable(n.name), 10) + " " + Joined(n.addrs) + "\n";
  }
  if (!i.users.empty()) out += Labelled("Users:", Joined(i.users));
  return out;
}

}  // namespace

int Info(const Options& o) {
  return AskMachine(
      o, kInfoTimeout,
      [](client::Session& s, const base::Context& ctx, const std::string& pk) { return s.Info(ctx, pk); },
      [](const proto::SysInfoOK& info, const Machine& m, client::Store& store) {
        // Only a stored machine is updated; an unknown key is left unknown.
        if (base::Error e = store.RememberAvailability(m.pubkey, info.availability)) {
          base::Log()->Warn("remember availability", {{"err", e}});
        }
        std::fputs(FormatInfo(info).c_str(), stdout);
        return kExitOK;
      });
}

}  // namespace tindrell::cli
