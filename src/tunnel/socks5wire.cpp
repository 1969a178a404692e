/*
 * Turns SOCKS5 requests and datagrams into checked values, and carries datagrams over a byte
 * stream as length-prefixed frames. A request is parsed from whatever prefix has arrived:
 * socksHandshake asks with four bytes, reads what the address type needs, then asks again. On the
 * UDP side a datagram is split into two views, putProxyUDPFrame joins them with a length in
 * between, and readProxyUDPFrameInto takes such a frame apart at the receiving end. The only state
 * that outlives a call is the caller's scratch area and the buffer inside bufferedReader.
 */
#include <algorithm>
#include <cstring>

#include "tunnel/socks5.hpp"

namespace tindrell::tunnel {

namespace {

std::string ipv4Text(const std::uint8_t* a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// RFC 5952 text: lower-case groups without leading zeros, the first longest
// run of two or more zero groups as "::", and IPv4-mapped addresses as plain
// dotted IPv4 (what a target text should name).
std::string ipv6Text(const std::uint8_t* a) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, mapped, 12) == 0) return ipv4Text(a + 12);
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  static constexpr char hexd[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i skips the last group of the run. With bestStart 2 and bestLen 2, i goes
      // to 3 here and to 4 next.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g[i] >> shift) & 0xf;
      // Leading zero digits are skipped, but the last digit is written even when it is zero:
      // 0x0db8 gives "db8" and 0 gives "0".
      if (d == 0 && lead && shift > 0) continue;
      lead = false;
      out += hexd[d];
    }
  }
  return out;
}

std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

SocksRequest parseSocksRequest(std::span<const std::uint8_t> b) {
  SocksRequest r;
  // The answer is still Incomplete here, as in the other early returns that set none.
  if (b.size() < 4) return r;
  if (b[0] != socksVersion) {
    r.answer = SocksAnswer::BadRequest;
    return r;
  }
  const std::uint8_t cmd = b[1];
  // Judged before the address type, so four bytes are enough to refuse a command, whatever address
  // follows.
  if (cmd != socksCmdConnect && cmd != socksCmdUDPAssociate) {
    r.answer = SocksAnswer::CommandNotSupported;
    return r;
  }
  std::string host;
  std::uint16_t port = 0;
  switch (b[3]) {
    case socksATYPv4:
      if (b.size() < 10) return r;
      host = ipv4Text(&b[4]);
      port = getU16(&b[8]);
      break;
    case socksATYPDomain: {
      if (b.size() < 5) return r;
      const std::size_t n = b[4];
      // Four head bytes, the length byte, n name bytes and two port bytes: "example.com" (n = 11)
      // needs 18.
      if (b.size() < n + 7) return r;
      if (n == 0) {
        r.answer = SocksAnswer::BadRequest;
        return r;
      }
      host.assign(reinterpret_cast<const char*>(&b[5]), n);
      port = getU16(&b[5 + n]);
      break;
    }
    case socksATYPv6:
      if (b.size() < 22) return r;
      host = ipv6Text(&b[4]);
      port = getU16(&b[20]);
      break;
    default:
      r.answer = SocksAnswer::AddressTypeNotSupported;
      return r;
  }
  if (cmd == socksCmdUDPAssociate) {
    r.answer = SocksAnswer::UDPAssociate;
    r.clientPort = port;
    const std::size_t len = b[3] == socksATYPv4 ? 4 : b[3] == socksATYPv6 ? 16 : 0;
    if (len != 0 && std::any_of(&b[4], &b[4] + len, [](std::uint8_t x) { return x != 0; })) {
      std::copy(&b[4], &b[4] + len, r.clientIP.begin());
      r.clientIPLen = static_cast<std::uint8_t>(len);
    }
    return r;
  }
  r.answer = SocksAnswer::Connect;
  // A colon in the host text decides on the brackets: "::1" and 443 give "[::1]:443",
  // "example.com" and 80 give "example.com:80".
  r.target = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                  : host + ":" + std::to_string(port);
  return r;
}

std::array<std::uint8_t, 10> socksReply(std::uint8_t rep, std::array<std::uint8_t, 4> addr, std::uint16_t port) {
  return {socksVersion,
          rep,
          0x00,
          socksATYPv4,
          addr[0],
          addr[1],
          addr[2],
          addr[3],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

std::optional<SocksUDPDatagram> parseSocksUDPDatagram(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[2] != 0) return std::nullopt;
  std::size_t addrLen = 0;
  switch (d[3]) {
    case socksATYPv4:
      addrLen = 4;
      break;
    case socksATYPDomain:
      if (d.size() < 5) return std::nullopt;
      addrLen = 1 + std::size_t{d[4]};
      break;
    case socksATYPv6:
      addrLen = 16;
      break;
    default:
      return std::nullopt;
  }
  // RSV, RSV, FRAG, then ATYP, address and port: 10 bytes for IPv4. A datagram that ends right
  // there is accepted with empty data.
  const std::size_t head = 3 + 1 + addrLen + 2;
  if (d.size() < head) return std::nullopt;
  return SocksUDPDatagram{d.subspan(3, head - 3), d.subspan(head)};
}

std::size_t putProxyUDPFrame(std::span<const std::uint8_t> address, std::span<const std::uint8_t> data,
                             std::uint8_t* out) {
  // These limits keep the frame within out's capacity, and the size of the data within the two
  // length bytes.
  if (data.size() > proxyUDPDataMax || address.size() > proxyUDPAddressMax) return 0;
  std::memcpy(out, address.data(), address.size());
  std::size_t n = address.size();
  out[n++] = static_cast<std::uint8_t>(data.size() >> 8);
  out[n++] = static_cast<std::uint8_t>(data.size());
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!data.empty()) std::memcpy(out + n, data.data(), data.size());
  return n + data.size();
}

base::Error readProxyUDPFrameInto(const base::Context& ctx, mux::Reader& r, proxyUDPScratch& s) {
  s.prefixLen = 0;
  s.payloadLen = 0;
  std::uint8_t* p = s.prefix.data();
  // The end of the stream is passed on as kEOF only here, where no byte of a new frame has been
  // read.
  if (auto e = mux::ReadFull(ctx, r, p, 1)) return e;
  std::size_t have = 1;
  std::size_t rest = 0;  // address bytes still to read, then the port
  switch (p[0]) {
    case socksATYPv4:
      rest = 4 + 2;
      break;
    case socksATYPv6:
      rest = 16 + 2;
      break;
    case socksATYPDomain:
      if (auto e = mux::ReadFull(ctx, r, p + 1, 1)) return e.Is(mux::kEOF) ? mux::kUnexpectedEOF : e;
      have = 2;
      // The longest name gives 2 + 255 + 2 = 259 bytes, exactly the size of prefix.
      rest = std::size_t{p[1]} + 2;
      break;
    default:
      // Without a known address type the frame's length is unknown too, so the next frame cannot
      // be found and the stream is of no further use.
      return base::Error::New("client: udp frame bad ATYP " + std::to_string(p[0]));
  }
  auto full = [&](std::uint8_t* dst, std::size_t n) -> base::Error {
    base::Error e = mux::ReadFull(ctx, r, dst, n);
    return e.Is(mux::kEOF) ? mux::kUnexpectedEOF : e;
  };
  if (auto e = full(p + have, rest)) return e;
  s.prefixLen = have + rest;
  std::uint8_t len[2];
  if (auto e = full(len, 2)) return e;
  // Two bytes cannot exceed 65535, the size of payload, so no further check is needed.
  const std::size_t n = getU16(len);
  if (n > 0) {
    if (auto e = full(s.payload.data(), n)) return e;
  }
  s.payloadLen = n;
  return {};
}

mux::IoResult bufferedReader::Read(const base::Context& ctx, std::uint8_t* p, std::size_t n) {
  if (pos_ == end_) {
    // A read as large as the buffer gains nothing from going through it.
    if (n >= buf_.size()) return src_.Read(ctx, p, n);
    mux::IoResult r = src_.Read(ctx, buf_.data(), buf_.size());
    pos_ = 0;
    end_ = r.n;
    if (r.n == 0) return {0, r.err};
  }
  // May hand out less than asked: with 10 bytes left and 100 wanted it returns 10, and the caller
  // has to read again for the rest.
  const std::size_t k = std::min(n, end_ - pos_);
  std::memcpy(p, buf_.data() + pos_, k);
  pos_ += k;
  return {k, {}};
}

}  // namespace tindrell::tunnel
