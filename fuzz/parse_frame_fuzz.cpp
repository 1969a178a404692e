// Feeds arbitrary messages to the frame parser, and the same bytes as a byte
// stream to readFrame; both must agree on every frame they accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "rtc/frame.hpp"

namespace {

using namespace tindrell;

class sliceReader final : public rtc::Reader {
 public:
  sliceReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  rtc::IoResult Read(const base::Context&, std::uint8_t* out, std::size_t n) override {
    if (n_ == 0) return {0, rtc::kEOF};
    // Uneven pieces, so frames straddle reads.
    const std::size_t k = std::min({n, n_, std::size_t{1} + (p_[0] & 0x3f)});
    std::memcpy(out, p_, k);
    p_ += k;
    n_ -= k;
    return {k, {}};
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = rtc::parseFrame(std::span<const std::uint8_t>(data, size));
  if (f.ok()) {
    if (f->payload.size() > rtc::maxFramePayload) std::abort();
    if (f->payload.data() != data + rtc::kHeaderLen) std::abort();
    if (rtc::kHeaderLen + f->payload.size() > size) std::abort();
  }

  sliceReader r(data, size);
  base::Bytes buf;
  const base::Context ctx;
  bool first = true;
  for (;;) {
    auto g = rtc::readFrame(ctx, r, buf);
    if (!g.ok()) {
      if (first && f.ok()) std::abort();  // the byte path refused what the message path took
      break;
    }
    if (first && f.ok()) {
      if (g->type != f->type || g->flags != f->flags || g->id != f->id || g->payload.size() != f->payload.size() ||
          !std::equal(g->payload.begin(), g->payload.end(), f->payload.begin())) {
        std::abort();
      }
    }
    if (g->payload.size() > rtc::maxFramePayload) std::abort();
    first = false;
  }
  return 0;
}
