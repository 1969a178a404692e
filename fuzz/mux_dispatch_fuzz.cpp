// Plays arbitrary frames from the other end into a multiplexer that has two
// streams open, then checks that every stream still reaches its end, that
// the tunnel holds no more than its bound, and that the multiplexer shuts
// down cleanly. The input is a list of messages, each preceded by a 2-byte
// big-endian length.
//
// Everything runs on this one thread: the messages are queued on the pipe,
// the pipe is closed, and the read loop runs here until it has dispatched
// them all. A thread per input (and the hand-offs between it and this one)
// used to cost more than the dispatch itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mux/mux.hpp"
#include "mux/pipe.hpp"

using namespace tindrell;

// Each input lives for microseconds; a small quarantine still catches a use
// after free within it, and keeps the fuzzer's memory near its working set
// rather than ASan's 256 MB default. Short allocation stacks keep the cost
// of recording them down.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=8"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [mine, theirs] = mux::NewMessagePipe();
  auto mux = mux::StreamMux::New(std::make_shared<mux::msgStream>(mine), mux::StreamMux::Role::Offering);
  auto a = mux->OpenStream(mux::kindShell, {});
  auto b = mux->OpenStream(mux::kindForward, {});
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

  mux->RunHere();
  if (!mux->Done().Done()) std::abort();

  std::uint8_t buf[4096];
  for (auto& st : {*a, *b}) {
    std::size_t unread = 0;
    for (;;) {
      mux::IoResult r = st->Read(base::Context(), buf, sizeof buf);
      unread += r.n;
      if (r.err) break;
    }
    if (unread > mux::initialWindow) std::abort();  // more than the credit was kept
    if (!st->Write(base::Context(), buf, 1).err) std::abort();  // ended streams refuse writes
  }
  if (mux->OpenStream(mux::kindShell, {}).ok()) std::abort();
  if (mux->CurrentUsage().streams != 0) std::abort();
  mux->Close();
  return 0;
}
