// Feeds arbitrary text to what the updater reads from a release host: the
// SHA256SUMS parser and the version comparison. Every entry parsed is a
// lower-case digest for a name without white space, and writing the entries
// out again parses to the same map; no version is newer than itself, and of
// two versions at most one is newer than the other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/sums.hpp"
#include "selfupdate/version.hpp"

using namespace tindrell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto sums = selfupdate::ParseSums(text);
  std::string again;
  for (const auto& [name, digest] : sums) {
    if (digest.size() != 64 || name.empty()) std::abort();
    for (char c : digest) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    for (char c : name) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') std::abort();
    }
    again += digest + " *" + name + "\n";  // "*" keeps a name that itself begins with "*"
  }
  if (selfupdate::ParseSums(again) != sums) std::abort();

  const auto cut = text.find('\0');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  if (selfupdate::isNewer(a, a) || selfupdate::isNewer(b, b)) std::abort();
  if (selfupdate::isNewer(a, b) && selfupdate::isNewer(b, a)) std::abort();
  if (selfupdate::usableTag(a) && a.find('/') != std::string_view::npos) std::abort();
  return 0;
}
