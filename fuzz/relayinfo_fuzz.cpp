// Feeds arbitrary bytes to the reader of relay information documents.
// Whatever comes in, every limit that comes out is within its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nostr/relayinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tindrell;
  auto info = nostr::ParseRelayInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info.ok()) return 0;
  if (info->maxMessageLength && (*info->maxMessageLength < 512 || *info->maxMessageLength > (std::int64_t{1} << 40))) {
    std::abort();
  }
  if (info->maxContentLength && (*info->maxContentLength < 512 || *info->maxContentLength > (std::int64_t{1} << 40))) {
    std::abort();
  }
  if (info->minPowDifficulty && (*info->minPowDifficulty < 1 || *info->minPowDifficulty > 256)) std::abort();
  return 0;
}
