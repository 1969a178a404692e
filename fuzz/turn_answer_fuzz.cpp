// Feeds arbitrary bytes to the readers of relay credential answers (the
// common iceServers document and Twilio's) and to the refusal-detail reader.
// Whatever comes in, only canonical relay addresses with credentials come
// out, merged by credential pair and within the limits of one answer, and a
// refusal's detail carries no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "turn/answer.hpp"
#include "turn/config.hpp"

namespace {

using namespace tindrell;

void check(const std::vector<turn::TURNServer>& servers) {
  if (servers.size() > turn::kMaxRelayServers) std::abort();
  std::size_t addresses = 0;
  for (const auto& s : servers) addresses += s.URLs.size();
  if (addresses > turn::kMaxRelayAddresses) std::abort();
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& s : servers) {
    if (s.URLs.empty() || s.Username.empty() || s.Credential.empty()) std::abort();
    if (!pairs.emplace(s.Username, s.Credential).second) std::abort();
    std::set<std::string> seen;
    for (const auto& u : s.URLs) {
      if (turn::normaliseRelayScheme(u).value_or("") != u) std::abort();
      if (!seen.insert(u).second) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(turn::parseICEServers(body));
  check(turn::parseTwilioICEServers(body));
  const std::string detail = turn::turnErrorDetail(body);
  if (detail.empty()) std::abort();
  for (unsigned char c : detail) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
  }
  return 0;
}
