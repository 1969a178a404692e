#include "appmodel/activity/activityrows.hpp"

#include <chrono>
#include <cstdio>

#include "base/timefmt.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

std::string activityCellText(const activityRow& r, int column) {
  switch (column) {
    case 0: return r.when;
    case 1: return r.action;
    case 2: return r.machine;
    case 3: return r.detail;
    case 4: return r.result;
    case 5: return r.took;
    default: return {};
  }
}

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Does no checking: callers pass at most four characters already known to be digits, so "0042"
// gives 42 and an overflow can't occur.
int Num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::string localTimeText(std::string_view t) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ", the one form the log writes.
  static constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
  bool ok = t.size() == kShape.size();
  // A '0' in the shape stands for any digit, and every other character must match exactly.
  for (std::size_t i = 0; ok && i < t.size(); ++i) ok = kShape[i] == '0' ? Digit(t[i]) : t[i] == kShape[i];
  if (!ok) return proto::VisibleText(t);
  using namespace std::chrono;
  const year_month_day ymd{year(Num(t.substr(0, 4))), month(static_cast<unsigned>(Num(t.substr(5, 2)))),
                           day(static_cast<unsigned>(Num(t.substr(8, 2))))};
  // Catches dates with the right shape that don't exist, such as 2023-02-30, and shows them as
  // written.
  if (!ymd.ok()) return proto::VisibleText(t);
  // Hours, minutes and seconds are added as durations, so 23:59:60 becomes the following midnight.
  const sys_seconds at = sys_days(ymd) + hours(Num(t.substr(11, 2))) + minutes(Num(t.substr(14, 2))) +
                         seconds(Num(t.substr(17, 2)));
  const base::LocalTime local = base::LocalTimeOf(static_cast<std::time_t>(at.time_since_epoch().count()));
  char buf[80];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm.tm_year + 1900, local.tm.tm_mon + 1,
                local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec);
  return buf;
}

std::vector<activityRow> activityRows(const std::vector<activity::Entry>& entries, std::string_view machine,
                                      std::size_t limit) {
  std::vector<activityRow> rows;
  // Skipped entries don't count towards the limit, so a machine's rows can come from far back in
  // the log.
  for (auto it = entries.rbegin(); it != entries.rend() && rows.size() < limit; ++it) {
    const activity::Entry& e = *it;
    if (!machine.empty() && e.machine != machine) continue;
    activityRow r;
    r.when = localTimeText(e.ts);
    r.action = proto::VisibleText(e.action);
    // An entry without a name is shown by the first 12 characters of its machine value, or all of
    // it if shorter.
    r.machine = proto::VisibleText(!e.name.empty() ? e.name : e.machine.substr(0, 12));
    r.detail = proto::VisibleText(e.detail);
    r.result = proto::VisibleText(e.result);
    // Left empty when no positive duration was logged.
    if (e.duration_ms > 0) r.took = base::GoDuration(std::chrono::milliseconds(e.duration_ms));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string activitySummary(std::size_t shown, std::size_t total, int unreadable, std::string_view machineName) {
  std::string s;
  if (total == 0) {
    s = "Nothing recorded yet.";
  } else if (!machineName.empty()) {
    s = std::to_string(shown) + (shown == 1 ? " entry" : " entries") + " for " + proto::VisibleText(machineName) +
        ", newest first.";
  } else {
    s = std::to_string(shown) + (shown == 1 ? " entry" : " entries") + ", newest first.";
  }
  if (shown == kActivityRowLimit) s += " Older entries are in the log file.";
  // Added to whichever sentence came before: 0 entries and 2 bad lines give "Nothing recorded yet.
  // 2 lines could not be read."
  if (unreadable > 0) {
    s += " " + std::to_string(unreadable) + (unreadable == 1 ? " line" : " lines") + " could not be read.";
  }
  return s;
}

}  // namespace tindrell::app
