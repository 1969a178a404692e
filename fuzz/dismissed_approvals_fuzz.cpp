// The remembered refusals (dismissed-approvals.json) as the app reads them
// at start-up: a damaged disk or a hand edit can leave anything in the file.
// The input is the file's content. Whatever it holds:
//   - a read is either damaged with a reason and no keys, or a set of
//     non-empty lower-case keys;
//   - the inbox loads the same and knows each key, in either case;
//   - refusing one more machine writes a file that reads back as exactly the
//     keys read plus the new one, with the damaged file, if any, kept aside
//     unchanged.
// The file lives in a private temporary folder.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "appmodel/approvals/approvals.hpp"
#include "private_dir.hpp"

namespace {

using namespace tindrell;

const std::string& StateDir() { return fuzzing::PrivateDir("dismissed-fuzz"); }

std::string PathOf(std::string_view name) { return StateDir() + "/" + std::string(name); }

std::string Get(std::string_view name) {
  std::ifstream f(PathOf(name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string Upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The machine each input refuses, named in upper case as a machine may
// announce itself; it is remembered, and read back, in lower case.
constexpr std::string_view kNewcomer = "C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00";
constexpr std::string_view kDamagedCopy = "dismissed-approvals.json.damaged";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  std::filesystem::remove(PathOf(kDamagedCopy), ec);
  fuzzing::PutFile(StateDir(), app::kDismissedFile, text);

  const app::dismissedRead read = app::loadDismissedApprovals(StateDir());
  if (read.damaged != !read.why.empty()) std::abort();
  if (read.damaged && !read.keys.empty()) std::abort();
  for (const auto& k : read.keys) {
    if (k.empty() || k != app::approvalKey(k)) std::abort();
  }

  app::approvalInbox inbox;
  const app::dismissedRead again = inbox.load(StateDir());
  if (again.keys != read.keys || again.damaged != read.damaged) std::abort();
  for (const auto& k : read.keys) {
    if (!inbox.known(k, {}) || !inbox.known(Upper(k), {})) std::abort();
  }

  enroll::PendingApproval newcomer;
  newcomer.Hello.device_pk = std::string(kNewcomer);
  const bool had = read.keys.count(app::approvalKey(kNewcomer)) != 0;
  if (inbox.finish(false, newcomer)) std::abort();
  if (!inbox.known(kNewcomer, {})) std::abort();
  if (had) return 0;  // nothing new to write

  const app::dismissedRead written = app::loadDismissedApprovals(StateDir());
  auto want = read.keys;
  want.insert(app::approvalKey(kNewcomer));
  if (written.damaged || written.keys != want) std::abort();
  struct stat st {};
  if (::stat(PathOf(app::kDismissedFile).c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) std::abort();
  if (read.damaged != std::filesystem::exists(PathOf(kDamagedCopy))) std::abort();
  if (read.damaged && Get(kDamagedCopy) != text) std::abort();
  return 0;
}
