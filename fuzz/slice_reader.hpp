// A Reader over the fuzzer's input that hands it out in uneven pieces (sized
// by the next byte), so parsers meet messages that straddle reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rtc/conn.hpp"

namespace tindrell::fuzzing {

class sliceReader final : public rtc::Reader {
 public:
  sliceReader(const std::uint8_t* p, std::size_t n, std::uint8_t piece_mask = 0x3f)
      : p_(p), n_(n), mask_(piece_mask) {}
  rtc::IoResult Read(const base::Context&, std::uint8_t* out, std::size_t n) override {
    if (n_ == 0) return {0, rtc::kEOF};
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
