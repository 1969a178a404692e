#include "activity/activity.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/utf8path.hpp"
#include "state/statelock.hpp"
#include "state/store.hpp"
#include "platform/fs.hpp"

namespace tindrell::activity {

namespace fs = std::filesystem;

Log::Log(std::string dir, base::NowFunc now, std::int64_t rotate_bytes)
    : dir_(std::move(dir)),
      path_(state::JoinPath(dir_, kFileName)),
      old_path_(state::JoinPath(dir_, kOldFileName)),
      now_(now ? std::move(now) : base::NowFunc(base::SystemNow)),
      rotate_bytes_(rotate_bytes) {}

base::Error Log::Append(Entry e) {
  if (e.ts.empty()) e.ts = state::FormatTimeSeconds(now_());
  auto line = proto::json::Marshal(e);
  if (!line.ok()) return base::Error::Wrap("activity", line.error());
  std::lock_guard lk(mu_);
  if (base::Error err = platform::MakeDirs(dir_)) return base::Error::Wrap("activity", err);
  if (Full(line->size())) {
    // Another process may be past the bound too: the size is looked at
    // again under the state directory's lock, so the file is moved aside
    // once. A second move would put the few lines written since over the
    // generation the first one kept.
    auto held = state::StateLock::Take(dir_);
    // One older generation is kept; a failed move only means the file grows.
    if (held && Full(line->size())) (void)platform::RenameReplace(path_, old_path_);
  }
  // The append itself needs no lock: it is one write at the end of whichever
  // file has the name, and a line that lands in the one just moved aside is
  // still read.
  if (base::Error err = platform::AppendLinePrivate(path_, *line)) return base::Error::Wrap("activity", err);
  return {};
}

bool Log::Full(std::size_t line_bytes) const {
  std::error_code ec;
  const auto size = fs::file_size(base::PathFromUtf8(path_), ec);
  return !ec && size > 0 && static_cast<std::int64_t>(size + line_bytes + 1) > rotate_bytes_;
}

base::Result<Listing> Log::Read(const Query& q) const {
  Listing out;
  for (const std::string* path : {&old_path_, &path_}) {
    std::ifstream in(base::PathFromUtf8(*path), std::ios::binary);
    // A file that cannot be opened is skipped, so a log not yet written reads as an empty listing
    // rather than an error.
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      Entry e;
      if (proto::json::Unmarshal(line, e) || e.ts.empty() || e.action.empty()) {
        ++out.unreadable;
        continue;
      }
      if (!q.machine.empty() && e.machine != q.machine) continue;
      // Every time is written in one form (UTC, "Z"), so text order is time
      // order, and a bare date sorts before every time of its day.
      if (!q.since.empty() && e.ts < q.since) continue;
      out.entries.push_back(std::move(e));
    }
  }
  return out;
}

namespace {

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> SinceFrom(std::string_view text, base::WallTime now) {
  if (text.size() >= 2 && Digits(text.substr(0, text.size() - 1)) && text.size() <= 7) {
    const std::int64_t n = std::stoll(std::string(text.substr(0, text.size() - 1)));
    std::chrono::seconds unit{0};
    switch (text.back()) {
      case 'm': unit = std::chrono::minutes(1); break;
      case 'h': unit = std::chrono::hours(1); break;
      case 'd': unit = std::chrono::hours(24); break;
      default: return std::nullopt;
    }
    return state::FormatTimeSeconds(now - n * unit);
  }
  // "YYYY-MM-DD", or a whole UTC time as the entries carry them.
  const bool date = text.size() >= 10 && Digits(text.substr(0, 4)) && text[4] == '-' && Digits(text.substr(5, 2)) &&
                    text[7] == '-' && Digits(text.substr(8, 2));
  if (!date) return std::nullopt;
  if (text.size() == 10) return std::string(text);
  if (text.size() == 20 && text[10] == 'T' && Digits(text.substr(11, 2)) && text[13] == ':' &&
      Digits(text.substr(14, 2)) && text[16] == ':' && Digits(text.substr(17, 2)) && text[19] == 'Z') {
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace tindrell::activity
