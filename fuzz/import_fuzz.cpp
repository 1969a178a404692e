// Whatever an operator may open or paste as an account: backup documents
// (either client's), ncryptsec, nsec and hex keys. The input is
// "passphrase\ncontent". Costs are bounded far below the product's (a
// kibibyte-sized scrypt) so the fuzzer reaches the decryption paths at speed;
// the bound itself is what stops a hostile cost, and it is the same code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/backup.hpp"
#include "nostr/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tindrell;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = all.find('\n');
  const std::string_view pass = nl == std::string_view::npos ? std::string_view() : all.substr(0, nl);
  const std::string_view input = nl == std::string_view::npos ? all : all.substr(nl + 1);

  state::ImportLimits small;
  small.maxMemory = 128 * 1024 * 8;  // N up to 2^10 with r 8
  small.maxP = 2;
  auto got = state::Import(input, pass, small);
  if (!got.ok()) {
    if (got.error().Text().empty()) std::abort();
    return 0;
  }
  // Success always carries a usable key pair.
  if (!got->Identity || !nostr::ValidPublicKey(got->Identity->PublicKey())) std::abort();
  return 0;
}
