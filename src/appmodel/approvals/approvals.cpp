#include "appmodel/approvals/approvals.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/utf8path.hpp"
#include "state/jsonfile.hpp"
#include "state/statelock.hpp"
#include "state/store.hpp"
#include "proto/unicode.hpp"

namespace tindrell::app {

namespace {

std::string trimmed(std::string_view s) { return std::string(proto::TrimSpace(s)); }

// Only 1 takes the singular. approvalWaited has handled anything under a minute before it calls
// this, so a count of 0 does not come up.
std::string plural(long long n, std::string_view unit) {
  if (n == 1) return "1 " + std::string(unit) + " ago";
  return std::to_string(n) + " " + std::string(unit) + "s ago";
}

// Where a damaged refusals file goes before a save replaces it, so what it
// held can still be looked at.
constexpr std::string_view kDamagedSuffix = ".damaged";

}  // namespace

// Changes the bytes A to Z only and ignores the locale, so the same key gives the same result on
// every system. It does not trim; callers that need that do it first.
std::string approvalKey(std::string_view key) {
  std::string out(key);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

dismissedRead loadDismissedApprovals(const std::string& dir) {
  dismissedRead out;
  const std::filesystem::path path = base::PathFromUtf8(state::JoinPath(dir, kDismissedFile));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  auto damaged = [&out](std::string why) {
    out.keys.clear();
    out.damaged = true;
    out.why = std::move(why);
    return out;
  };
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return damaged("cannot be read: " + ec.message());
  if (size > kMaxDismissedFileBytes) return damaged("is larger than " + std::to_string(kMaxDismissedFileBytes) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return damaged("cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code jec;
  boost::json::value v = boost::json::parse(text, jec);
  if (jec) return damaged("is not JSON: " + jec.message());
  if (!v.is_array()) return damaged("is not a list");
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return damaged("holds something other than texts");
    const auto& s = e.as_string();
    std::string key = approvalKey(trimmed(std::string_view(s.data(), s.size())));
    if (!key.empty()) out.keys.insert(std::move(key));
  }
  return out;
}

base::Error saveDismissedApprovals(const std::string& dir, const std::set<std::string>& keys) {
  if (keys.empty()) {
    std::error_code ec;
    std::filesystem::remove(base::PathFromUtf8(state::JoinPath(dir, kDismissedFile)), ec);
    if (ec) return base::Error::New("remove " + std::string(kDismissedFile) + ": " + ec.message());
    return {};
  }
  state::jsonfile::Pretty p;
  p.Value(std::vector<std::string>(keys.begin(), keys.end()));
  return state::WriteStateFile(dir, kDismissedFile, p.out + "\n");
}

void upsertApproval(std::vector<enroll::PendingApproval>& list, const enroll::PendingApproval& approval) {
  const std::string key = approvalKey(approval.DevicePK());
  for (auto& e : list) {
    if (approvalKey(e.DevicePK()) == key) {
      e.Hello = approval.Hello;
      e.Forgotten = std::max(e.Forgotten, approval.Forgotten);
      return;
    }
  }
  list.push_back(approval);
  std::stable_sort(list.begin(), list.end(),
                   [](const enroll::PendingApproval& a, const enroll::PendingApproval& b) { return a.At < b.At; });
}

// Either half may be blank, so stray slashes are cut from both ends: "linux" with no architecture
// gives "linux/" and then "linux". With both blank only "/" is left, find_first_not_of returns
// npos, and the system part becomes empty.
std::string approvalSystem(const proto::PairHello& hello) {
  std::string sys = trimmed(hello.os) + "/" + trimmed(hello.arch);
  const auto first = sys.find_first_not_of('/');
  const auto last = sys.find_last_not_of('/');
  sys = first == std::string::npos ? std::string() : sys.substr(first, last - first + 1);
  const std::string version = trimmed(hello.agent_version);
  if (sys.empty()) return version.empty() ? std::string("—") : "version " + version;
  return version.empty() ? sys : sys + " · version " + version;
}

std::string approvalCaps(const std::vector<std::string>& capabilities) {
  std::string out;
  for (const auto& c : capabilities) {
    const std::string t = trimmed(c);
    if (t.empty()) continue;
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out.empty() ? std::string("Older software — it did not say what it can do.") : out;
}

std::string approvalCellText(const enroll::PendingApproval& a, base::WallTime now, int column) {
  switch (column) {
    case 0: return proto::VisibleText(a.Hello.hostname);
    case 1: return proto::VisibleText(approvalSystem(a.Hello));
    case 2: return approvalWaited(a.At, now);
    default: return {};
  }
}

// Each unit is rounded down: 59 s is "just now", 90 minutes is "1 hour ago" and 47 hours is "1 day
// ago". An `at` later than `now` gives a negative span and also reads "just now".
std::string approvalWaited(base::WallTime at, base::WallTime now) {
  const auto d = now - at;
  if (d < std::chrono::seconds(60)) return "just now";
  if (d < std::chrono::hours(1)) return plural(std::chrono::duration_cast<std::chrono::minutes>(d).count(), "minute");
  if (d >= std::chrono::hours(24)) {
    return plural(std::chrono::duration_cast<std::chrono::hours>(d).count() / 24, "day");
  }
  return plural(std::chrono::duration_cast<std::chrono::hours>(d).count(), "hour");
}

// Sixteen characters or more become the first 8, an ellipsis and the last 8. The positions are
// bytes, which suits hex keys.
std::string approvalShortID(std::string_view key) {
  if (key.size() <= 15) return std::string(key);
  return std::string(key.substr(0, 8)) + "…" + std::string(key.substr(key.size() - 8));
}

std::string machinesAsking(std::size_t n) {
  return n == 1 ? std::string("1 machine asking") : std::to_string(n) + " machines asking";
}

std::string machinesAskingStatus(std::size_t n) { return machinesAsking(n) + " to join. See the button on the left."; }

std::string addQuestion(const enroll::PendingApproval& a) {
  return proto::VisibleText(a.Hello.hostname) + " (ID " + proto::VisibleText(approvalShortID(a.DevicePK())) +
         ") will be able to run commands on itself for this account, and nobody will have compared the six-digit "
         "code. The name is claimed by the machine, not checked — compare the ID against the machine itself "
         "before you continue.";
}

std::string floodWarning(std::uint64_t forgotten) {
  if (forgotten == 0) return {};
  return "Unusually many machines asked to join (" + std::to_string(forgotten) +
         " more than this list keeps track of at once). Someone may be flooding your account with requests: "
         "add only machines you can check yourself.";
}

dismissedRead approvalInbox::load(const std::string& dir) {
  dismissedRead read = loadDismissedApprovals(dir);
  std::lock_guard lk(mu_);
  dir_ = dir;
  dismissed_ = read.keys;
  return read;
}

// `stored` belongs to the caller and is searched without the lock; only the refused set needs it.
// An empty key answers true, which keeps a machine without a key from being offered.
bool approvalInbox::known(std::string_view key, const std::vector<std::string>& stored) const {
  const std::string k = approvalKey(proto::TrimSpace(key));
  if (k.empty()) return true;
  for (const auto& s : stored) {
    if (approvalKey(s) == k) return true;
  }
  std::lock_guard lk(mu_);
  return dismissed_.count(k) != 0;
}

std::size_t approvalInbox::arrived(const enroll::PendingApproval& a) {
  std::lock_guard lk(mu_);
  // A machine refused while its report was on the way stays out.
  if (dismissed_.count(approvalKey(a.DevicePK())) != 0) return pending_.size();
  upsertApproval(pending_, a);
  forgotten_ = std::max(forgotten_, a.Forgotten);
  return pending_.size();
}

std::vector<enroll::PendingApproval> approvalInbox::queue() const {
  std::lock_guard lk(mu_);
  return pending_;
}

std::size_t approvalInbox::waiting() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::uint64_t approvalInbox::forgotten() const {
  std::lock_guard lk(mu_);
  return forgotten_;
}

base::Error approvalInbox::finish(bool approved, const enroll::PendingApproval& a) {
  const std::string key = approvalKey(proto::TrimSpace(a.DevicePK()));
  // Under the lock, file and all: two refusals must not write over each
  // other's set.
  std::lock_guard lk(mu_);
  std::erase_if(pending_, [&](const enroll::PendingApproval& p) { return approvalKey(p.DevicePK()) == key; });
  if (approved || key.empty() || !dismissed_.insert(key).second || dir_.empty()) return {};
  // And across processes: the file is read again under the state
  // directory's lock, so refusals another app or tindrell-cli saved since
  // this one loaded it are written back with this one, not over.
  auto held = state::StateLock::Take(dir_);
  if (!held) return held.error();
  dismissedRead now = loadDismissedApprovals(dir_);
  if (now.damaged) {
    // What a damaged file held can still be looked at; the refusals this
    // process knows are written in its place.
    const std::string from = state::JoinPath(dir_, kDismissedFile);
    std::error_code ec;
    std::filesystem::rename(base::PathFromUtf8(from), base::PathFromUtf8(from + std::string(kDamagedSuffix)), ec);
  }
  // Refusals are never taken back, so the union loses nothing.
  dismissed_.insert(now.keys.begin(), now.keys.end());
  return saveDismissedApprovals(dir_, dismissed_);
}

}  // namespace tindrell::app
