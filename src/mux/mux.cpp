#include "mux/mux.hpp"

#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/detached.hpp"
#include "base/log.hpp"

namespace tindrell::mux {

const base::Error kMuxClosed = base::Error::Sentinel("rtc: mux closed");
const base::Error kTooManyStreams = base::Error::Sentinel("rtc: too many streams");

std::shared_ptr<StreamMux> StreamMux::New(std::shared_ptr<Conn> conn, Role role, StreamHandler onStream,
                                          DrainFunc waitDrain) {
  // The constructor is private, which rules out make_shared; a shared_ptr owner is required
  // because Start calls shared_from_this.
  return std::shared_ptr<StreamMux>(new StreamMux(std::move(conn), role, std::move(onStream), std::move(waitDrain)));
}

// msgReader is computed from conn, so conn must stay declared before it; a null result selects
// byte mode. The offering end starts at id 1 and the answering end at 2, and steps of 2 keep each
// to its own parity.
StreamMux::StreamMux(std::shared_ptr<Conn> c, Role role, StreamHandler handler, DrainFunc drain)
    : conn(std::move(c)),
      msgReader(dynamic_cast<messageReader*>(conn.get())),
      onStream(std::move(handler)),
      waitDrain(std::move(drain)),
      localParity(role == Role::Offering ? 1 : 0),
      wbuf(new std::uint8_t[kReadBufferSize]),
      nextID(role == Role::Offering ? 1 : 2) {
  std::tie(lifeCtx, lifeCancel) = base::WithCancel(base::Context::Background());
  std::tie(done, doneCancel) = base::WithCancel(base::Context::Background());
}

StreamMux::~StreamMux() {
  // The read loop holds a reference until its last step, so by now it has
  // ended or is returning; the last reference may be its own.
  if (loop.joinable()) {
    // Destroying a joinable std::thread terminates the program and a thread cannot join itself, so
    // the loop's own thread detaches and others join.
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();
    } else {
      loop.join();
    }
  }
}

void StreamMux::Start() {
  std::call_once(startOnce, [this] {
    try {
      loop = std::thread([self = shared_from_this()]() mutable {
        self->readLoop();
        self.reset();
      });
    } catch (const std::system_error& e) {
      base::Log()->Error("rtc: mux read loop not started", {{"err", std::string(e.what())}});
      // No read loop will run to do this, and without it waiters on done would hang.
      shutdown();
      doneCancel();
    }
  });
}

void StreamMux::RunHere() {
  bool ran = false;
  // Claiming startOnce keeps Start and RunHere from both running a loop. The loop itself runs
  // outside call_once, so a Start made meanwhile returns instead of blocking until the loop ends.
  std::call_once(startOnce, [&] { ran = true; });
  if (ran) readLoop();
}

base::Error StreamMux::writeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                                  std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload) {
  const std::size_t length = prefix.size() + payload.size();
  std::lock_guard lk(wmu);
  std::uint8_t* out = wbuf.get();
  base::Bytes big;
  // wbuf holds 12 + 16384 = 16396 bytes; a longer frame gets a buffer of its own rather than
  // overrunning it.
  if (kHeaderLen + length > kReadBufferSize) {
    big.resize(kHeaderLen + length);
    out = big.data();
  }
  putHeader(out, type, flags, id, static_cast<std::uint32_t>(length));
  if (!prefix.empty()) std::memcpy(out + kHeaderLen, prefix.data(), prefix.size());
  if (!payload.empty()) std::memcpy(out + kHeaderLen + prefix.size(), payload.data(), payload.size());
  return conn->Write(out, kHeaderLen + length);
}

base::Error StreamMux::writeCtlFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                                     std::span<const std::uint8_t> payload) {
  // ctlbuf has room for 8 payload bytes, enough for a ping's number; a pong echoing a longer
  // payload goes through writeFrame. This must be decided before locking, because writeFrame takes
  // wmu itself and the mutex is not recursive.
  if (payload.size() > sizeof ctlbuf - kHeaderLen) return writeFrame(type, flags, id, {}, payload);
  std::lock_guard lk(wmu);
  putHeader(ctlbuf, type, flags, id, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(ctlbuf + kHeaderLen, payload.data(), payload.size());
  return conn->Write(ctlbuf, kHeaderLen + payload.size());
}

base::Error StreamMux::sendData(const base::Context& ctx, std::uint32_t id, std::span<const std::uint8_t> chunk) {
  if (waitDrain) {
    base::Error err = waitDrain(ctx, lifeCtx.Token());
    // Tested before err, so a wait broken off by shutdown reports kMuxClosed whatever error the
    // drain function gave.
    if (lifeCtx.Done()) return kMuxClosed;
    if (err) return err;
  }
  // A writer that was past the drain check when the multiplexer shut down
  // must not put data for a forgotten stream on the connection.
  if (lifeCtx.Done()) return kMuxClosed;
  return writeFrame(frameData, 0, id, {}, chunk);
}

base::Result<std::shared_ptr<Stream>> StreamMux::OpenStream(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // An open frame longer than a frame may be would end the other end's read
  // loop and with it every stream of the tunnel.
  if (payload.size() > maxFramePayload - 1) {
    return base::Error::New("rtc: open payload of " + std::to_string(payload.size()) + " bytes exceeds max " +
                            std::to_string(maxFramePayload - 1));
  }
  std::shared_ptr<Stream> st;
  std::uint32_t id;
  {
    std::lock_guard lk(mu);
    if (closed) return kMuxClosed;
    if (streams.size() >= kMaxStreams) return kTooManyStreams;
    id = nextID;
    nextID += 2;
    st = std::make_shared<Stream>(weak_from_this(), id, kind, base::Bytes(payload.begin(), payload.end()));
    streams[id] = st;
  }
  const std::uint8_t k[1] = {kind};
  // The stream is already in the map, so an immediate reply finds it; a failed write takes it out
  // again. mu is released by now, so a slow write does not hold up the read loop's lookups.
  if (base::Error err = writeFrame(frameOpen, 0, id, k, payload)) {
    forget(id, st.get());
    return err;
  }
  return st;
}

StreamMux::Usage StreamMux::CurrentUsage() {
  std::vector<std::shared_ptr<Stream>> live;
  {
    // Only the pointers are copied under mu; the streams are asked afterwards, so the sum is not a
    // picture of one instant.
    std::lock_guard lk(mu);
    live.reserve(streams.size());
    for (const auto& [id, st] : streams) live.push_back(st);
  }
  Usage u;
  u.streams = live.size();
  for (const auto& st : live) u.receiveBuffered += st->heldBytes();
  return u;
}

std::shared_ptr<Stream> StreamMux::lookup(std::uint32_t id) {
  std::lock_guard lk(mu);
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

// Comparing the pointer protects a newer stream: if the id was removed and opened again, a late
// call for the old stream leaves the new entry alone.
void StreamMux::forget(std::uint32_t id, const Stream* st) {
  std::lock_guard lk(mu);
  auto it = streams.find(id);
  if (it != streams.end() && it->second.get() == st) streams.erase(it);
}

void StreamMux::readLoop() {
  base::Error why;
  if (msgReader != nullptr) {
    const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadBufferSize]);  // no need to zero it
    for (;;) {
      IoResult res = msgReader->ReadMessage(lifeCtx, buf.get(), kReadBufferSize);
      if (res.n == 0) {
        why = res.err ? res.err : kEmptyRead;
        break;
      }
      auto f = parseFrame(std::span<const std::uint8_t>(buf.get(), res.n));
      if (!f.ok()) {
        why = f.error();
        break;
      }
      dispatch(*f);
      // An error may accompany a last message, which is therefore dispatched before the loop
      // stops.
      if (res.err) {
        why = res.err;
        break;
      }
    }
  } else {
    // Byte mode: frames are re-assembled from whatever pieces the connection
    // hands over; the buffered reader keeps that to about one read per frame.
    class bufferedReader final : public Reader {
     public:
      explicit bufferedReader(Reader& r) : r_(r), buf_(2 * kReadBufferSize) {}
      IoResult Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) override {
        // Only an empty buffer is refilled, so a call may return fewer bytes than asked; ReadFull
        // repeats until it has them all.
        if (pos_ == end_) {
          if (n >= buf_.size()) return r_.Read(ctx, p, n);
          IoResult res = r_.Read(ctx, buf_.data(), buf_.size());
          pos_ = 0;
          end_ = res.n;
          if (res.n == 0) return res;
        }
        const std::size_t k = std::min(n, end_ - pos_);
        std::memcpy(p, buf_.data() + pos_, k);
        pos_ += k;
        return {k, {}};
      }

     private:
      Reader& r_;
      std::vector<std::uint8_t> buf_;
      std::size_t pos_ = 0, end_ = 0;
    };
    bufferedReader br(*conn);
    base::Bytes payload;
    for (;;) {
      auto f = readFrame(lifeCtx, br, payload);
      if (!f.ok()) {
        why = f.error();
        break;
      }
      dispatch(*f);
    }
  }
  if (!lifeCtx.Done()) base::Log()->Debug("rtc: mux read loop ended", {{"err", why}});
  // After a failed read this is what ends the streams; after Close it finds closed set and
  // returns.
  shutdown();
  doneCancel();
}

void StreamMux::dispatch(const Frame& f) {
  received.fetch_add(1, std::memory_order_relaxed);
  switch (f.type) {
    case frameOpen: {
      if (f.payload.empty()) return;
      // Ids of our own parity are ours to hand out; accepting one from the
      // other end would let a later OpenStream collide with it.
      if ((f.id & 1U) == localParity) return;
      const std::uint8_t zero[1] = {0};
      if (!onStream) {
        // Nothing here serves streams (the client's case): refuse it now
        // rather than keep it, and whatever it carries, unread.
        if (!lifeCtx.Done()) (void)writeCtlFrame(frameClose, 0, f.id, zero);
        return;
      }
      const std::uint8_t kind = f.payload[0];
      base::Bytes open(f.payload.begin() + 1, f.payload.end());
      auto st = std::make_shared<Stream>(weak_from_this(), f.id, kind, open);
      {
        std::lock_guard lk(mu);
        if (closed || streams.count(f.id) != 0) return;
        if (streams.size() >= kMaxStreams) {
          st.reset();
        } else {
          streams.emplace(f.id, st);
        }
      }
      if (!st) {
        (void)writeCtlFrame(frameClose, 0, f.id, zero);
        return;
      }
      try {
        base::StartDetached([handler = onStream, kind, open = std::move(open), st]() mutable {
          handler(kind, std::move(open), std::move(st));
        });
      } catch (const std::system_error& e) {
        // Out of threads: refuse this stream rather than leave it unserved.
        base::Log()->Warn("rtc: stream handler not started", {{"err", std::string(e.what())}});
        (void)st->Close();
      }
      return;
    }
    case frameData:
      if (auto st = lookup(f.id)) {
        if (!st->deliverData(f.payload)) st->resetForViolation();
      }
      return;
    case frameClose: {
      auto st = lookup(f.id);
      if (!st) return;
      if (f.flags & flagFIN) {
        st->remoteFIN();
      } else {
        st->remoteReset();
        forget(f.id, st.get());
      }
      return;
    }
    case frameWindow:
      if (f.payload.size() < 4) return;
      if (auto st = lookup(f.id)) st->addCredit(getU32(f.payload.data()));
      return;
    case framePing:
      (void)writeCtlFrame(framePong, 0, f.id, f.payload);
      return;
    case framePong: {
      if (f.id != 0 || f.payload.size() != 8) return;
      const std::uint64_t seq = (std::uint64_t{getU32(f.payload.data())} << 32) | getU32(f.payload.data() + 4);
      std::lock_guard lk(pmu);
      if (pingsWaiting.count(seq) == 0) return;
      pongsArrived.insert(seq);
      pcond.notify_all();
      return;
    }
    default:
      return;
  }
}

base::Result<std::chrono::nanoseconds> StreamMux::Ping(const base::Context& ctx) {
  std::uint64_t seq;
  {
    // The number is registered before the frame is sent, because the pong can arrive before the
    // wait begins and dispatch drops pongs nobody waits for.
    std::lock_guard lk(pmu);
    seq = ++lastPing;
    pingsWaiting.insert(seq);
  }
  // Cleans up on every return from here on. It must be declared before lk, which is then released
  // first; otherwise this destructor would lock pmu a second time on the same thread.
  struct Forget {
    StreamMux* m;
    std::uint64_t seq;
    ~Forget() {
      std::lock_guard lk(m->pmu);
      m->pingsWaiting.erase(seq);
      m->pongsArrived.erase(seq);
    }
  } forget{this, seq};
  {
    std::lock_guard lk(mu);
    if (closed) return kMuxClosed;
  }
  std::uint8_t payload[8];
  putU32(payload, static_cast<std::uint32_t>(seq >> 32));
  putU32(payload + 4, static_cast<std::uint32_t>(seq));
  const auto start = std::chrono::steady_clock::now();
  if (base::Error e = writeCtlFrame(framePing, 0, 0, payload)) return e;
  // Taking pmu closes the gap between the waiter's test and its sleep, where a bare notify would
  // be lost.
  auto wake = [this] {
    std::lock_guard lk(pmu);
    pcond.notify_all();
  };
  base::OnDone callerDone(ctx, wake);
  base::OnDone muxDone(lifeCtx, wake);
  std::unique_lock lk(pmu);
  pcond.wait(lk, [&] { return pongsArrived.count(seq) > 0 || ctx.Done() || lifeCtx.Done(); });
  // The pong is tested first, so a reply that coincides with a cancellation still counts.
  if (pongsArrived.count(seq) > 0) return std::chrono::steady_clock::now() - start;
  if (lifeCtx.Done()) return kMuxClosed;
  return ctx.Err();
}

// Returns true only to the call that did the closing. Streams are swapped out under mu but reset
// after its release, since a stream calling forget under that lock would deadlock.
bool StreamMux::shutdown() {
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> snapshot;
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    closed = true;
    snapshot.swap(streams);
  }
  lifeCancel();
  for (auto& [id, st] : snapshot) st->remoteReset();
  return true;
}

base::Error StreamMux::Close() {
  if (!shutdown()) return {};
  // lifeCtx has already ended, so the read loop does not log the error this causes.
  base::Error err = conn->Close();
  // With the connection closed the read loop returns at once. Waiting for it
  // here means the caller's last reference joins the loop thread, instead of
  // the loop dropping the last one and running on detached into the
  // program's exit. The loop itself (or a start that never ran) cannot wait.
  if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) {
    (void)base::Sleep(done, std::chrono::seconds(5));
  }
  // The wait above is bounded and its result ignored, so this is the connection's own close error
  // even if the loop is still running after five seconds.
  return err;
}

}  // namespace tindrell::mux
