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
  // libsodium reads the operating system's source directly (getrandom,
  // RtlGenRandom) and aborts if it fails: weak or missing randomness would
  // silently compromise keys and nonces. OpenSSL's RAND_bytes would keep
  // generator state per thread, freed only when the thread ends, and the
  // relay I/O threads that sign sign-in answers are detached and may
  // outlive the program's last moments.
  detail::EnsureSodium();
  randombytes_buf(p, n);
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
