// Loopback TCP connections: reads and writes that the socket can take at
// once run on the caller's thread, the rest waits on the network threads.
// These cases hold where the two meet: a write larger than the socket's
// buffers, the end of input, a context that already ended, and a close from
// another thread while a read waits.
#include "net/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace tindrell::net {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Long enough for any of these cases to end on a loaded machine; reaching it
// means a call hung.
constexpr auto kHangGuard = 30s;

struct Connected {
  std::shared_ptr<TCPConn> dialled, accepted;
};

Connected Connect() {
  Connected c;
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  if (!ln.ok()) return c;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kHangGuard);
  auto dialled = DialTCP(ctx, "127.0.0.1", (*ln)->Port());
  auto accepted = (*ln)->Accept(ctx);
  EXPECT_TRUE(dialled.ok() && accepted.ok());
  if (dialled.ok() && accepted.ok()) c = {*dialled, *accepted};
  cancel();
  return c;
}

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// What the connection delivers until its end, read in pieces of `piece`.
std::vector<std::uint8_t> ReadToEnd(TCPConn& c, std::size_t piece, base::Error* end) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kHangGuard);
  std::vector<std::uint8_t> got, buf(piece);
  for (;;) {
    const mux::IoResult r = c.Read(ctx, buf.data(), buf.size());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) {
      *end = r.err;
      break;
    }
  }
  cancel();
  return got;
}

TEST(TCPConn, WritesOfEverySizeArriveWholeAndInOrderBeforeTheEnd) {
  // 32 MiB is far beyond what loopback's socket buffers take at once, so
  // the write goes on once the reader has made room; the small ones are
  // taken at once.
  struct Case {
    std::size_t bytes, readPiece;
  };
  for (const Case c : {Case{1, 16384}, Case{16384, 16384}, Case{100000, 1000}, Case{32u << 20, 65536}}) {
    SCOPED_TRACE(c.bytes);
    Connected conn = Connect();
    ASSERT_TRUE(conn.dialled);
    const std::vector<std::uint8_t> data = Pattern(c.bytes);
    auto writer = std::async(std::launch::async, [&] {
      const mux::IoResult w = conn.dialled->Write(Context::Background(), data.data(), data.size());
      (void)conn.dialled->CloseWrite();
      return w;
    });
    base::Error end;
    const std::vector<std::uint8_t> got = ReadToEnd(*conn.accepted, c.readPiece, &end);
    const mux::IoResult w = writer.get();
    EXPECT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, data.size());
    EXPECT_TRUE(end.Is(mux::kEOF)) << end.Text();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
  }
}

TEST(TCPConn, AnEndedContextFailsTheCallEvenWhenTheSocketCouldTakeIt) {
  // A copy loop ends with its tunnel's context; one that kept reading
  // because data was waiting would outlive it.
  Connected conn = Connect();
  ASSERT_TRUE(conn.dialled);
  const std::vector<std::uint8_t> data = Pattern(1000);
  ASSERT_FALSE(conn.dialled->Write(Context::Background(), data.data(), data.size()).err);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  std::vector<std::uint8_t> buf(1000);
  const mux::IoResult r = conn.accepted->Read(ctx, buf.data(), buf.size());
  EXPECT_TRUE(r.err.Is(base::kCanceled)) << r.err.Text();
  const mux::IoResult w = conn.accepted->Write(ctx, data.data(), data.size());
  EXPECT_TRUE(w.err.Is(base::kCanceled)) << w.err.Text();
}

TEST(TCPConn, CloseFromAnotherThreadEndsAReadThatWaits) {
  Connected conn = Connect();
  ASSERT_TRUE(conn.dialled);
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buf[64];
    return conn.accepted->Read(Context::Background(), buf, sizeof buf);
  });
  // The read waits on the network threads (nothing was sent); the close must
  // not wait for it.
  auto closer = std::async(std::launch::async, [&] { return conn.accepted->Close(); });
  ASSERT_EQ(closer.wait_for(kHangGuard), std::future_status::ready) << "close waited for the read";
  ASSERT_EQ(reader.wait_for(kHangGuard), std::future_status::ready) << "the read outlived the close";
  const mux::IoResult r = reader.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace tindrell::net
