/*
 * Carries one stream's bytes under credit-based flow control. Write spends send credit and hands
 * chunks to the multiplexer; deliverData puts arriving bytes into the receive buffer against the
 * receive credit, and Read takes them out and grants credit back in batches. mu guards the buffer,
 * the credits and the end flags, and is released before a call into the multiplexer. ReadFrom and
 * WriteTo build copy loops on Write and Read, with buffers from a process-wide pool.
 */
#include "mux/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "mux/frame.hpp"
#include "mux/mux.hpp"

namespace tindrell::mux {

const base::Error kStreamClosed = base::Error::Sentinel("rtc: stream closed");
const base::Error kCreditExceeded = base::Error::Sentinel("rtc: stream reset: the other end sent past its credit");

namespace {

// Copy buffers shared by every stream's ReadFrom/WriteTo: a tunnel runs two
// copy loops per forwarded connection, and they come and go with the
// connections.
class copyBufferPool {
 public:
  using Buffer = std::array<std::uint8_t, kCopyBufferSize>;

  std::unique_ptr<Buffer> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // Allocated outside the lock. A reused buffer still holds old bytes, so a caller may use only
    // what it has read into it.
    return std::make_unique<Buffer>();
  }

  void Put(std::unique_ptr<Buffer> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

 private:
  // With 16 KiB per buffer the pool keeps at most 1 MiB; a buffer beyond that is freed.
  static constexpr std::size_t kMaxFree = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

copyBufferPool& pool() {
  static copyBufferPool* p = new copyBufferPool;  // outlives detached copy threads at exit
  return *p;
}

class pooledBuffer {
 public:
  pooledBuffer() : b_(pool().Get()) {}
  ~pooledBuffer() { pool().Put(std::move(b_)); }
  pooledBuffer(const pooledBuffer&) = delete;
  pooledBuffer& operator=(const pooledBuffer&) = delete;
  std::uint8_t* data() { return b_->data(); }
  static constexpr std::size_t size() { return kCopyBufferSize; }

 private:
  std::unique_ptr<copyBufferPool::Buffer> b_;
};

// Receive buffers given up by drained streams. A busy stream whose reader
// lags fills and drains a large buffer once per window; taking that storage
// from here keeps the cycle free of allocations, while an idle stream holds
// nothing big.
class receiveBufferPool {
 public:
  // Room for every entry is set aside now, so push_back in Put never has to grow the list.
  receiveBufferPool() { free_.reserve(kMaxFree); }

  void Put(base::Bytes&& b) {
    b.clear();
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxFree && b.capacity() <= kMaxKept) free_.push_back(std::move(b));
    // Leaves the caller an empty buffer whether or not the pool took the storage; Read relies on
    // that when it resets rpos.
    b = base::Bytes();
  }

  // A spare buffer of at least `need` bytes of capacity, or an empty one.
  base::Bytes Take(std::size_t need) {
    std::lock_guard lk(mu_);
    for (std::size_t i = free_.size(); i-- > 0;) {
      if (free_[i].capacity() >= need) {
        base::Bytes b = std::move(free_[i]);
        free_[i] = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return {};
  }

 private:
  static constexpr std::size_t kMaxFree = 16;
  // No receive buffer grows past one window (see deliverData).
  static constexpr std::size_t kMaxKept = initialWindow;
  std::mutex mu_;
  std::vector<base::Bytes> free_;
};

receiveBufferPool& spareBuffers() {
  static receiveBufferPool* p = new receiveBufferPool;
  return *p;
}

}  // namespace

Stream::Stream(std::weak_ptr<StreamMux> m, std::uint32_t i, std::uint8_t k, base::Bytes p)
    : mux(std::move(m)), id(i), kind(k), payload(std::move(p)) {}

IoResult Stream::Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  if (n == 0) return {};
  std::size_t k = 0;
  std::uint64_t grant = 0;
  {
    std::unique_lock lk(mu);
    rcond.wait(lk, ctx.Token(), [&] { return rpos < rbuf.size() || static_cast<bool>(rErr); });
    if (rpos == rbuf.size()) return {0, rErr ? rErr : ctx.Err()};
    k = std::min(n, rbuf.size() - rpos);
    std::memcpy(p, rbuf.data() + rpos, k);
    rpos += k;
    if (rpos == rbuf.size()) {
      if (rbuf.capacity() > kReceiveBufferRelease) {
        spareBuffers().Put(std::move(rbuf));
      } else {
        rbuf.clear();
      }
      rpos = 0;
    }
    consumed += k;
    if (consumed >= windowUpdateThreshold) {
      grant = consumed;
      consumed = 0;
      // Raised before the window frame goes out; otherwise data sent on the new grant could arrive
      // first and look like a violation. Reads of 16384 bytes reach the threshold of 131072 on the
      // eighth, so eight reads cost one frame.
      recvCredit += grant;
    }
  }
  if (grant != 0) {
    if (auto m = mux.lock()) {
      std::uint8_t inc[4];
      putU32(inc, static_cast<std::uint32_t>(grant));
      (void)m->writeCtlFrame(frameWindow, 0, id, inc);
    }
  }
  return {k, {}};
}

IoResult Stream::Write(const base::Context& ctx, const std::uint8_t* p, std::size_t n) {
  std::size_t sent = 0;
  while (sent < n) {
    std::size_t chunk;
    {
      std::unique_lock lk(mu);
      wcond.wait(lk, ctx.Token(), [&] { return sendCredit > 0 || wClosed || closed; });
      if (wClosed || closed) return {sent, kStreamClosed};
      if (sendCredit == 0) return {sent, ctx.Err()};
      chunk = static_cast<std::size_t>(std::min<std::uint64_t>({sendCredit, n - sent, maxFramePayload}));
      // Taken under the lock before sending, so two writers cannot spend the same credit. The lock
      // is not held while sending, so the chunks of concurrent writes may interleave.
      sendCredit -= chunk;
    }
    base::Error err = kMuxClosed;
    if (auto m = mux.lock()) err = m->sendData(ctx, id, std::span<const std::uint8_t>(p + sent, chunk));
    if (err) {
      {
        std::lock_guard lk(mu);
        sendCredit += chunk;
      }
      wcond.notify_one();  // another writer may use the credit
      return {sent, err};
    }
    sent += chunk;
  }
  return {n, {}};
}

IoResult Stream::ReadFrom(const base::Context& ctx, Reader& src) {
  pooledBuffer buf;
  std::size_t total = 0;
  for (;;) {
    IoResult r = src.Read(ctx, buf.data(), buf.size());
    if (r.n > 0) {
      // A source may return bytes together with its end, so the bytes are written before r.err is
      // looked at.
      IoResult w = Write(ctx, buf.data(), r.n);
      total += w.n;
      if (w.err) return {total, w.err};
      if (w.n != r.n) return {total, kShortWrite};
    }
    if (r.err) return {total, r.err.Is(kEOF) ? base::Error() : r.err};
    // Keeps a source that returns neither bytes nor an error from spinning the loop. WriteTo needs
    // no such check, as Read returns zero bytes for a non-empty buffer only with an error.
    if (r.n == 0) return {total, kEmptyRead};
  }
}

IoResult Stream::WriteTo(const base::Context& ctx, Writer& dst) {
  pooledBuffer buf;
  std::size_t total = 0;
  for (;;) {
    IoResult r = Read(ctx, buf.data(), buf.size());
    if (r.n > 0) {
      IoResult w = dst.Write(ctx, buf.data(), r.n);
      total += w.n;
      if (w.err) return {total, w.err};
      if (w.n != r.n) return {total, kShortWrite};
    }
    if (r.err) return {total, r.err.Is(kEOF) ? base::Error() : r.err};
  }
}

base::Error Stream::CloseWrite() {
  {
    std::lock_guard lk(mu);
    // A repeated half close, or one after the full close, succeeds without sending a frame.
    if (wClosed || closed) return {};
    wClosed = true;
  }
  wcond.notify_all();
  auto m = mux.lock();
  if (!m) return kMuxClosed;
  const std::uint8_t zero[1] = {0};
  return m->writeCtlFrame(frameClose, flagFIN, id, zero);
}

base::Error Stream::Close() {
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard lk(mu);
      wClosed = true;
      closed = true;
      // An end already recorded stays, so a reader due kEOF still gets it. Bytes buffered before
      // the Close can still be read.
      if (!rErr) rErr = kStreamClosed;
    }
    rcond.notify_all();
    wcond.notify_all();
    auto m = mux.lock();
    if (!m) return;
    const std::uint8_t zero[1] = {0};
    closeErr = m->writeCtlFrame(frameClose, 0, id, zero);
    m->forget(id, this);
  });
  return closeErr;
}

bool Stream::deliverData(std::span<const std::uint8_t> data) {
  if (data.empty()) return true;
  {
    std::lock_guard lk(mu);
    if (rErr) return true;  // after the end: dropped
    // Until the stream ends, the unread bytes, consumed and recvCredit add up to initialWindow,
    // since each step only moves bytes from one to another. Data within the credit therefore fits
    // in one window.
    if (data.size() > recvCredit) return false;
    recvCredit -= data.size();
    if (rbuf.capacity() - rbuf.size() < data.size()) {
      const std::size_t unread = rbuf.size() - rpos;
      const std::size_t need = unread + data.size();
      // The credit keeps `need` within one window, so the buffer never has
      // to grow past it: the doubling stops there.
      const std::size_t want = std::min<std::size_t>(std::max(need, 2 * rbuf.capacity()), initialWindow);
      // Take a full buffer of 65536 bytes and 16384 arriving. With 60000 already read, need is
      // 21920, which fits once the read part is erased. With none read, need is 81920 and want is
      // 131072, served by the pool if it has such a buffer.
      if (rbuf.capacity() < need) {
        base::Bytes spare = spareBuffers().Take(want);
        if (spare.capacity() != 0) {
          spare.assign(rbuf.begin() + static_cast<std::ptrdiff_t>(rpos), rbuf.end());
          rbuf.swap(spare);
          rpos = 0;
          if (spare.capacity() > kReceiveBufferRelease) spareBuffers().Put(std::move(spare));
        }
      }
      if (rpos > 0) {
        // Slide the unread bytes to the front before growing.
        rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rpos));
        rpos = 0;
      }
      if (rbuf.capacity() < need) rbuf.reserve(std::max(want, need));
    }
    rbuf.insert(rbuf.end(), data.begin(), data.end());
  }
  rcond.notify_one();
  return true;
}

void Stream::resetForViolation() {
  // Shares closeOnce with Close: after a local Close this does nothing, and a Close after this
  // sends nothing and returns the empty closeErr.
  std::call_once(closeOnce, [this] {
    base::Bytes dropped;
    {
      std::lock_guard lk(mu);
      wClosed = true;
      closed = true;
      rErr = kCreditExceeded;
      // Swapped out under the lock but freed when the lambda ends, after the lock is released.
      dropped.swap(rbuf);
      rpos = 0;
    }
    rcond.notify_all();
    wcond.notify_all();
    auto m = mux.lock();
    if (!m) return;
    const std::uint8_t zero[1] = {0};
    (void)m->writeCtlFrame(frameClose, 0, id, zero);
    m->forget(id, this);
  });
}

std::size_t Stream::heldBytes() {
  std::lock_guard lk(mu);
  return rbuf.capacity();
}

void Stream::addCredit(std::uint32_t increment) {
  {
    std::lock_guard lk(mu);
    sendCredit += increment;
  }
  wcond.notify_all();
}

void Stream::remoteFIN() {
  {
    std::lock_guard lk(mu);
    // Only the read side ends, so Write goes on. An end set earlier, such as that of a local
    // Close, is kept.
    if (!rErr) rErr = kEOF;
  }
  rcond.notify_all();
}

void Stream::remoteReset() {
  {
    std::lock_guard lk(mu);
    if (!rErr) rErr = kEOF;
    // closeOnce is not used up here, so a later local Close still sends its frame and has the
    // multiplexer forget the stream.
    wClosed = true;
    closed = true;
  }
  rcond.notify_all();
  wcond.notify_all();
}

}  // namespace tindrell::mux
