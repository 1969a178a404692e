// A Reader over the fuzzer's input that hands it out in uneven pieces (sized
// by the next byte), so parsers meet messages that straddle reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mux/conn.hpp"

namespace tindrell::fuzzing {

class sliceReader final : public mux::Reader {
 public:
  sliceReader(const std::uint8_t* p, std::size_t n, std::uint8_t piece_mask = 0x3f)
      : p_(p), n_(n), mask_(piece_mask) {}
  mux::IoResult Read(const base::Context&, std::uint8_t* out, std::size_t n) override {
    if (n_ == 0) return {0, mux::kEOF};
    const std::size_t k = std::min({n, n_, std::size_t{1} + (p_[0] & mask_)});
    std::memcpy(out, p_, k);
    p_ += k;
    n_ -= k;
    return {k, {}};
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::uint8_t mask_;
};

}  // namespace tindrell::fuzzing
