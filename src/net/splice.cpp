#include "net/splice.hpp"

#include <thread>
#include <vector>

namespace tindrell::net {

using base::Context;

bool spliceProgress::remoteEndedSayingNothing() {
  std::lock_guard lk(mu);
  if (reported || remoteSentBytes || localClosedFirst) return false;
  reported = true;
  return true;
}

void spliceReporting(const Context& tunnel, const std::shared_ptr<TCPConn>& conn,
                     const std::shared_ptr<mux::Stream>& st, const RefusalFunc& onRefused) {
  // Neither direction has a deadline: each ends with its source. The
  // tunnel's end resets the stream, which ends a copy waiting on it, but not
  // one blocked on the local socket (an application that stopped reading,
  // or one that keeps the connection open and says nothing); the tunnel's
  // context ends those too.
  spliceProgress progress;
  std::thread up([&] {
    (void)st->ReadFrom(tunnel, *conn);
    {
      std::lock_guard lk(progress.mu);
      progress.localClosedFirst = true;
      progress.localEnded.notify_all();
    }
    (void)st->CloseWrite();
  });
  const mux::IoResult down = st->WriteTo(tunnel, *conn);
  if (down.n > 0) {
    std::lock_guard lk(progress.mu);
    progress.remoteSentBytes = true;
  }
  if (onRefused && down.n == 0 && !tunnel.Done()) {
    std::unique_lock lk(progress.mu);
    progress.localEnded.wait_for(lk, kLocalEndGrace, [&] { return progress.localClosedFirst; });
  }
  if (onRefused && !tunnel.Done() && progress.remoteEndedSayingNothing()) onRefused();
  (void)conn->CloseWrite();
  up.join();
  (void)st->Close();
  (void)conn->Close();
}

void joinConns(const Context& ctx, const std::shared_ptr<TCPConn>& a, const std::shared_ptr<TCPConn>& b) {
  auto copy = [&ctx](TCPConn& from, TCPConn& to) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      const mux::IoResult got = from.Read(ctx, buf.data(), buf.size());
      if (got.n > 0 && to.Write(ctx, buf.data(), got.n).err) break;
      if (got.err) break;
    }
    (void)to.CloseWrite();
  };
  std::thread there([&] { copy(*a, *b); });
  copy(*b, *a);
  there.join();
  (void)a->Close();
  (void)b->Close();
}

}  // namespace tindrell::net
