#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "crypto/crypto.hpp"
#include "crypto/detail.hpp"

namespace tindrell::crypto {

namespace detail {
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("tindrell: libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}
}  // namespace detail

void RandomFill(std::uint8_t* p, std::size_t n) {
  // RAND_bytes takes an int; large requests go in slices.
  constexpr std::size_t kSlice = 1u << 30;
  while (n > 0) {
    const std::size_t take = n < kSlice ? n : kSlice;
    if (RAND_bytes(p, static_cast<int>(take)) != 1) {
      // Weak or missing randomness would silently compromise keys and
      // nonces; there is no safe way to continue.
      std::fputs("tindrell: the operating system's random source failed\n", stderr);
      std::abort();
    }
    p += take;
    n -= take;
  }
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  RandomFill(out.data(), out.size());
  return out;
}

std::uint64_t RandomUniform(std::uint64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling: drop the top partial range so every residue is
  // equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
  for (;;) {
    std::uint64_t v = 0;
    RandomFill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    if (v < limit) return v % n;
  }
}

}  // namespace tindrell::crypto
