// The operator's own record of what was done where: one JSON object per line
// in the state directory's "activity.jsonl" (0600), appended and never
// rewritten, moved aside to "activity.jsonl.1" when it outgrows its bound.
// It names actions, machines and outcomes only: never a secret, a file's
// contents or a command's output.
//
// Appending is safe from several threads and, line by line, from several
// processes (the app and tindrell-cli share the folder): each line goes out
// in one append, and the move aside happens under the state directory's
// lock, once however many processes find the file full. A process killed in the middle of a line leaves that line
// torn; the next append starts on a fresh line and readers skip the torn one,
// so every earlier and later line stays readable.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/json.hpp"

namespace tindrell::activity {

inline constexpr std::string_view kFileName = "activity.jsonl";
inline constexpr std::string_view kOldFileName = "activity.jsonl.1";
inline constexpr std::int64_t kRotateBytes = 4 << 20;

// What an entry records.
namespace action {
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kFileWrite = "file.write";
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kTunnel = "tunnel";
inline constexpr std::string_view kForward = "forward";
inline constexpr std::string_view kPair = "pair";
inline constexpr std::string_view kApprove = "approve";
inline constexpr std::string_view kRefuse = "refuse";
inline constexpr std::string_view kRename = "rename";
inline constexpr std::string_view kRemove = "remove";
inline constexpr std::string_view kImport = "import";
inline constexpr std::string_view kExport = "export";
}  // namespace action

struct Entry {
  std::string ts;       // RFC 3339, UTC, whole seconds; set by Append when empty
  std::string action;   // one of action::*
  std::string machine;  // the machine's key (hex); empty for the account itself
  std::string name;     // the machine's name at the time
  std::string detail;   // what: the command line, the remote path, "restart sshd", "127.0.0.1:2222 -> 22"
  std::string result;   // "exit 0", "ok", "stopped" or the error's text
  std::int64_t duration_ms = 0;

  template <class F>
  void Fields(F&& f) {
    f("ts", ts);
    f("action", action);
    f("machine", machine, proto::Omit::Empty);
    f("name", name, proto::Omit::Empty);
    f("detail", detail, proto::Omit::Empty);
    f("result", result, proto::Omit::Empty);
    f("duration_ms", duration_ms, proto::Omit::Empty);
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Query {
  std::string machine;  // only this machine's entries (key, hex); empty: all
  std::string since;    // only entries at or after this RFC 3339 time or date ("2026-12-01"); empty: all
};

struct Listing {
  std::vector<Entry> entries;  // oldest first
  int unreadable = 0;          // torn or foreign lines skipped
};

class Log {
 public:
  // dir is the state directory; now may be null (the system clock).
  explicit Log(std::string dir, base::NowFunc now = nullptr, std::int64_t rotate_bytes = kRotateBytes);

  const std::string& Path() const { return path_; }

  base::Error Append(Entry e);
  base::Result<Listing> Read(const Query& q = {}) const;

 private:
  // The file would outgrow its bound with a line of this size.
  bool Full(std::size_t line_bytes) const;

  std::string dir_, path_, old_path_;
  base::NowFunc now_;
  std::int64_t rotate_bytes_;
  std::mutex mu_;
};

// "2h", "30m", "7d" back from now, or a date or RFC 3339 time as it stands,
// as the lower bound of a Query; nullopt when the text is neither.
std::optional<std::string> SinceFrom(std::string_view text, base::WallTime now);

}  // namespace tindrell::activity
