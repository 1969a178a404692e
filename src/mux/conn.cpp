/*
 * Turns a transport of whole messages into a byte stream, and fills fixed-size buffers from such a
 * stream. Read receives a message into tmp and keeps in buf the part its caller had no room for.
 * Both read calls serve that rest before they receive again, so mixing them keeps the bytes in
 * order.
 */
#include "mux/conn.hpp"

#include <algorithm>
#include <cstring>

#include "mux/frame.hpp"

namespace tindrell::mux {

const base::Error kEOF = base::Error::Sentinel("EOF");
const base::Error kUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
const base::Error kShortWrite = base::Error::Sentinel("short write");
const base::Error kEmptyRead = base::Error::Sentinel("rtc: empty data channel read");

base::Error ReadFull(const base::Context& ctx, Reader& r, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    IoResult res = r.Read(ctx, p + got, n - got);
    got += res.n;
    if (res.err) {
      // The caller has its n bytes, so an error that came with the last of them is not reported.
      if (got >= n) return {};
      if (res.err.Is(kEOF)) return got == 0 ? kEOF : kUnexpectedEOF;
      return res.err;
    }
    if (res.n == 0) return kEmptyRead;  // a reader breaking its contract; do not spin
  }
  return {};
}

IoResult msgStream::takeLeftover(std::uint8_t* p, std::size_t n) {
  const std::size_t k = std::min(n, buf.size());
  std::memcpy(p, buf.data(), k);
  buf = buf.subspan(k);
  return {k, {}};
}

IoResult msgStream::ReadMessage(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  if (!buf.empty()) return takeLeftover(p, n);
  IoResult res = rw->Recv(ctx, p, n);
  if (res.n == 0 && !res.err) res.err = kEmptyRead;
  return res;
}

IoResult msgStream::Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  if (n == 0) return {};
  if (buf.empty()) {
    if (tmp.empty()) tmp.resize(kReadBufferSize);
    IoResult res = rw->Recv(ctx, tmp.data(), tmp.size());
    if (res.n == 0) return {0, res.err ? res.err : kEmptyRead};
    // buf views tmp, so tmp may be refilled only once buf is empty, as tested above.
    buf = std::span<const std::uint8_t>(tmp.data(), res.n);
  }
  return takeLeftover(p, n);
}

}  // namespace tindrell::mux
