// Feeds arbitrary messages to the frame parser, and the same bytes as a byte
// stream to readFrame; both must agree on every frame they accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "slice_reader.hpp"

#include "mux/frame.hpp"

namespace {

using namespace tindrell;

using fuzzing::sliceReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = mux::parseFrame(std::span<const std::uint8_t>(data, size));
  if (f.ok()) {
    if (f->payload.size() > mux::maxFramePayload) std::abort();
    if (f->payload.data() != data + mux::kHeaderLen) std::abort();
    if (mux::kHeaderLen + f->payload.size() > size) std::abort();
  }

  sliceReader r(data, size);
  base::Bytes buf;
  const base::Context ctx;
  bool first = true;
  for (;;) {
    auto g = mux::readFrame(ctx, r, buf);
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
    if (g->payload.size() > mux::maxFramePayload) std::abort();
    first = false;
  }
  return 0;
}
