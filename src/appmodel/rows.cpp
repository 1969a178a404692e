#include "appmodel/rows.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/timefmt.hpp"
#include "proto/machinefilter.hpp"
#include "proto/tags.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

std::vector<state::PeerRecord> sortMachines(std::vector<state::PeerRecord> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const state::PeerRecord& a, const state::PeerRecord& b) { return a.paired_at < b.paired_at; });
  return list;
}

std::vector<peerRow> buildPeerRows(const std::vector<state::PeerRecord>& sorted, std::string_view query) {
  const proto::MachineFilter filter = proto::ParseMachineFilter(query);
  std::vector<peerRow> rows;
  rows.reserve(sorted.size());
  for (std::size_t j = 0; j < sorted.size(); ++j) {
    const state::PeerRecord& r = sorted[j];
    if (!filter.Empty() && !filter.Matches(r.name, r.os, r.tags)) continue;
    peerRow row;
    row.pk = r.peer_pubkey;
    row.name = r.name;
    row.status = std::string(r.skip_sas ? kStatusUnverified : kStatusNone);
    row.tags = r.tags;
    row.os = r.os;
    row.skipSAS = r.skip_sas;
    row.full = static_cast<int>(j);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string peerCellText(const peerRow& r, int column) {
  switch (column) {
    case 0: return proto::VisibleText(rowNameWithTags(r.name, r.tags));
    case 1: return r.status;
    default: return {};
  }
}

std::string rowNameWithTags(std::string_view name, const std::vector<std::string>& tags) {
  std::vector<std::string_view> shown;
  for (const auto& t : tags) {
    std::string_view trimmed = proto::TrimSpace(t);
    if (!trimmed.empty()) shown.push_back(trimmed);
  }
  std::string out(name);
  for (std::size_t i = 0; i < shown.size() && i < 2; ++i) {
    out += "  [";
    out += shown[i];
    out += "]";
  }
  // Blank tags were dropped before counting, so "a", " ", "b" and "c" end in [+1], not [+2].
  if (shown.size() > 2) out += "  [+" + std::to_string(shown.size() - 2) + "]";
  return out;
}

std::string windowTitle(int count) { return "Tindrell — " + std::to_string(count) + " machines"; }

int rowIndexFor(const std::vector<peerRow>& rows, std::string_view pk) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].pk == pk) return static_cast<int>(i);
  }
  return -1;
}

Gates gatesFor(const state::PeerRecord& r) {
  Gates g;
  const auto& caps = r.capabilities;
  if (caps.empty()) {
    // Machines that announced nothing predate capability lists; they could
    // do everything, so nothing is switched off for them.
    g.proxy = g.browserExit = g.services = g.files = g.commands = g.serviceControl = true;
    return g;
  }
  auto has = [&](std::string_view c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
  g.proxy = has("proxy");
  g.browserExit = has("proxy") && has("wisp");
  g.services = has("svc.list");
  g.files = has("fs.read");
  g.commands = std::any_of(caps.begin(), caps.end(), [](const std::string& c) { return c.rfind("exec.", 0) == 0; });
  g.serviceControl = has("svc.control");
  g.limitedMode = has("svc.list") && !has("svc.control");
  return g;
}

GateReasons gateReasons(const Gates& g) {
  auto off = [](bool on, std::string_view why) { return on ? std::string() : std::string(why); };
  return {
      off(g.proxy, "This machine does not allow the SOCKS5 proxy (proxy is not granted)."),
      off(g.browserExit, "This machine does not offer the browser exit (it needs both proxy and wisp granted)."),
      off(g.services, "This machine does not let its services be listed (svc.list is not granted)."),
      off(g.files, "This machine does not let its files be read (fs.read is not granted)."),
      off(g.commands, "This machine does not allow commands to be run (no exec. capability is granted)."),
      off(g.serviceControl,
          "This machine does not let its services be started or stopped (svc.control is not granted)."),
  };
}

std::string machineDetailLine(const state::PeerRecord& r) {
  std::string out = r.name;
  if (r.peer_pubkey.size() > 11) out += "  ·  " + r.peer_pubkey.substr(0, 12) + "…";
  if (r.availability == "signed-in") out += "  ·  Online only while someone is signed in";
  if (r.skip_sas) {
    out +=
        "\nAdded without comparing the six-digit code: nobody confirmed this is the machine you meant. Remove and "
        "add it again to verify it.";
  }
  if (gatesFor(r).limitedMode) {
    out +=
        "\nLimited mode: this machine runs the agent as a standard user. Tunnels, SSH, RDP, the browser exit, file "
        "transfer and the Console all work normally. Starting and stopping system services, and commands that ask "
        "for administrator rights, are unavailable.";
  }
  return out;
}

namespace {

// Rounds to the nearest multiple of m, halves away from zero: with m of 1 ms, 1.5 ms gives 2 ms,
// -1.5 ms gives -2 ms and 0.4 ms gives 0. m must be positive, and a positive result too large for
// the type becomes its largest value.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using Rep = std::chrono::nanoseconds::rep;
  const Rep dv = d.count(), mv = m.count();
  auto lessThanHalf = [](Rep x, Rep y) {
    // Doubling a remainder in unsigned arithmetic cannot overflow, where a signed sum could.
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) < static_cast<std::uint64_t>(y);
  };
  Rep r = dv % mv;
  if (dv < 0) {
    r = -r;
    if (lessThanHalf(r, mv)) return std::chrono::nanoseconds(dv + r);
    if (dv - mv + r < dv) return std::chrono::nanoseconds(dv - mv + r);
    return std::chrono::nanoseconds(std::numeric_limits<Rep>::min());
  }
  if (lessThanHalf(r, mv)) return std::chrono::nanoseconds(dv - r);
  // Compares with the room left before adding, so the sum itself stays in range.
  if (dv <= std::numeric_limits<Rep>::max() - (mv - r)) return std::chrono::nanoseconds(dv + mv - r);
  return std::chrono::nanoseconds(std::numeric_limits<Rep>::max());
}

}  // namespace


std::string pingStatus(std::chrono::nanoseconds rtt, const base::Error& err) {
  if (err) return "unreachable";
  return "connected · " + base::GoDuration(roundTo(rtt, std::chrono::milliseconds(1)));
}

std::string livenessText(std::chrono::nanoseconds rtt, const base::Error& err, const state::PeerRecord& r) {
  if (err && r.availability == "signed-in") return "nobody signed in";
  return pingStatus(rtt, err);
}

std::string statusCellText(std::chrono::nanoseconds rtt, const base::Error& err, const state::PeerRecord& r) {
  std::string text = livenessText(rtt, err, r);
  if (r.skip_sas) return std::string(kUnverifiedPrefix) + text;
  return text;
}

namespace {

struct RuneRange {
  char32_t lo, hi;
};

constexpr RuneRange kPrintable[] = {
#include "appmodel/printable_ranges.inc"
};

// upper_bound finds the first range starting after r, so the one before it is the only range that
// can hold r. This needs the table sorted by lo and free of overlaps; both ends of a range count
// as inside.
bool isPrint(char32_t r) {
  const auto* end = std::end(kPrintable);
  const auto* it =
      std::upper_bound(std::begin(kPrintable), end, r, [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  char buf[16];
  // digits is a minimum width. The longest use, a two-character prefix and eight digits, takes 11
  // of the 16 bytes with the terminator.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(v));
  out += buf;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const proto::DecodedRune d = proto::DecodeRune(s, i);
    if (!d.valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      // Skips a single byte, so a valid character right after a stray byte is still decoded.
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // Must come before the printable test, which would copy a quote or backslash unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) {
            appendHex(out, "\\x", r, 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
          } else {
            appendHex(out, "\\U", r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string removeQuestion(std::string_view name) {
  return "Remove " + goQuote(name) + "? It disappears from this list. You can add it again with a new code.";
}

std::string pickFirstText(std::string_view button) {
  return "Pick a machine in the list first, then press " + std::string(button) + ".";
}

std::string nameNeededText(std::string_view current) {
  return "A machine needs a name, so this one is still called " + std::string(current) + ".";
}

namespace {

// Keeps empty pieces: "a,,b" gives three and an empty text gives one. The views point into s, so
// its characters must outlive them.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

int countTagPieces(std::string_view answer) {
  int n = 0;
  for (std::string_view p : splitCommas(answer)) {
    if (!p.empty()) ++n;
  }
  return n;
}

std::vector<std::string> tagsFromAnswer(std::string_view answer) {
  std::vector<std::string> pieces;
  for (std::string_view p : splitCommas(answer)) pieces.emplace_back(p);
  return proto::NormaliseTags(pieces);
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += tags[i];
  }
  return out;
}

std::string tagsSavedText(int pieces, const std::vector<std::string>& stored) {
  // pieces counts what was typed, as the stored list is already cut to the limit and cannot show
  // that anything was lost.
  if (pieces > static_cast<int>(proto::kMaxTags)) {
    return "Only the first " + std::to_string(proto::kMaxTags) + " tags were kept.";
  }
  if (stored.empty()) return "Tags cleared.";
  return "Tags saved: " + joinTags(stored);
}

base::Error editStoredMachine(state::Store& store, std::string_view pk,
                              const std::function<void(state::PeerRecord&)>& edit) {
  bool found = false;
  if (base::Error e = store.UpdatePeers([&](std::vector<state::PeerRecord>& list) {
        for (auto& r : list) {
          if (r.peer_pubkey != pk) continue;
          edit(r);
          found = true;
          return true;
        }
        return false;
      })) {
    return e;
  }
  if (!found) return base::Error::WithCause(std::string(kMachineGone), state::kNotFound);
  return {};
}

}  // namespace tindrell::app
