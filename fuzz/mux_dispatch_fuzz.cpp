// Plays arbitrary frames from the other end into a multiplexer that has two
// streams open, then checks that every stream still reaches its end and the
// multiplexer shuts down cleanly. The input is a list of messages, each
// preceded by a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/mux.hpp"
#include "rtc/pipe.hpp"

using namespace tindrell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [mine, theirs] = rtc::NewMessagePipe();
  auto mux = rtc::StreamMux::New(std::make_shared<rtc::msgStream>(mine), rtc::StreamMux::Role::Offering);
  mux->Start();
  auto a = mux->OpenStream(rtc::kindShell, {});
  auto b = mux->OpenStream(rtc::kindForward, {});
  if (!a.ok() || !b.ok()) std::abort();

  std::size_t off = 0;
  while (off + 2 <= size) {
    std::size_t n = (std::size_t{data[off]} << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    (void)theirs->Send(data + off, n);
    off += n;
  }
  theirs->Close();
  mux->Done().Wait();

  std::uint8_t buf[4096];
  for (auto& st : {*a, *b}) {
    for (;;) {
      rtc::IoResult r = st->Read(base::Context(), buf, sizeof buf);
      if (r.err) break;
    }
    if (!st->Write(base::Context(), buf, 1).err) std::abort();  // ended streams refuse writes
  }
  if (mux->OpenStream(rtc::kindShell, {}).ok()) std::abort();
  mux->Close();
  return 0;
}
