#include "tunnel/socks5.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/detached.hpp"
#include "net/socket.hpp"
#include "net/splice.hpp"
#include "tunnel/rtcsession.hpp"

namespace tindrell::tunnel {

using base::Context;
using base::Error;

namespace {

const Error kNoAcceptableAuth = Error::Sentinel("client: socks5: no acceptable auth method");

Error writeAll(net::TCPConn& conn, std::span<const std::uint8_t> b) {
  return conn.Write(Context::Background(), b.data(), b.size()).err;
}

Error sendReply(net::TCPConn& conn, std::uint8_t rep, std::array<std::uint8_t, 4> addr = {}, std::uint16_t port = 0) {
  const auto r = socksReply(rep, addr, port);
  return writeAll(conn, r);
}

// Reads exactly what the greeting and the request need, without a time
// limit: a client that goes quiet keeps its task until it disconnects or
// the tunnel ends.
base::Result<SocksRequest> socksHandshake(const Context& bg, net::TCPConn& conn) {
  std::uint8_t head[2];
  if (Error e = mux::ReadFull(bg, conn, head, 2)) return e;
  bool noAuth = false;
  if (head[0] == socksVersion && head[1] > 0) {
    std::uint8_t methods[255];
    if (Error e = mux::ReadFull(bg, conn, methods, head[1])) return e;
    noAuth = std::find(methods, methods + head[1], socksNoAuth) != methods + head[1];
  }
  if (!noAuth) {
    const std::uint8_t refuse[2] = {socksVersion, socksNoAcceptable};
    (void)writeAll(conn, refuse);
    return kNoAcceptableAuth;
  }
  const std::uint8_t accept[2] = {socksVersion, socksNoAuth};
  if (Error e = writeAll(conn, accept)) return e;

  std::array<std::uint8_t, socksRequestMax> buf{};
  if (Error e = mux::ReadFull(bg, conn, buf.data(), 4)) return e;
  SocksRequest req = parseSocksRequest(std::span(buf.data(), 4));
  if (req.answer != SocksAnswer::Incomplete) return req;
  std::size_t have = 4;
  std::size_t more = 0;
  switch (buf[3]) {
    case socksATYPv4:
      more = 4 + 2;
      break;
    case socksATYPv6:
      more = 16 + 2;
      break;
    case socksATYPDomain:
      if (Error e = mux::ReadFull(bg, conn, buf.data() + 4, 1)) return e;
      have = 5;
      more = std::size_t{buf[4]} + 2;
      break;
  }
  if (Error e = mux::ReadFull(bg, conn, buf.data() + have, more)) return e;
  req = parseSocksRequest(std::span(buf.data(), have + more));
  if (req.answer == SocksAnswer::Incomplete) req.answer = SocksAnswer::BadRequest;
  return req;
}

void socksConnect(const std::shared_ptr<mux::StreamMux>& mux, const std::shared_ptr<net::TCPConn>& conn,
                  const std::string& target) {
  if (target.empty() || target.size() > socksTargetMax) {
    (void)sendReply(*conn, socksRepFailure);
    (void)conn->Close();
    return;
  }
  auto st = mux->OpenStream(mux::kindProxyTCP,
                            std::span(reinterpret_cast<const std::uint8_t*>(target.data()), target.size()));
  if (!st.ok()) {
    (void)sendReply(*conn, socksRepFailure);
    (void)conn->Close();
    return;
  }
  if (sendReply(*conn, socksRepSucceeded)) {
    (void)(*st)->Close();
    (void)conn->Close();
    return;
  }
  net::spliceReporting(mux->Done(), conn, *st, nullptr);
}

// Which sender an association serves. RFC 1928 (section 7) has the relay
// drop datagrams from any address other than the client's: the request's
// DST.ADDR/DST.PORT where it gives them, else the host of the control
// connection. The relay socket listens on loopback, where every local
// process shares the host address, so the port matters most: a request
// without one has it pinned by the first datagram from the right host, and
// from then on nobody else can feed the association or take its replies.
class udpClientFilter {
 public:
  udpClientFilter(const SocksRequest& req, const net::UDPAddr& control) : port_(req.clientPort) {
    if (req.clientIPLen != 0) {
      host_.v6 = req.clientIPLen == 16;
      std::copy_n(req.clientIP.begin(), req.clientIPLen, host_.ip.begin());
    } else {
      host_ = control;
    }
    host_.port = 0;
  }

  // True when the datagram is the client's; the first accepted one pins the
  // port when the request left it open.
  bool Accept(const net::UDPAddr& from) {
    net::UDPAddr host = from;
    host.port = 0;
    // IPv4 and IPv6 loopback are the same machine: a client on [::1] whose
    // datagrams arrive from 127.0.0.1 is still itself.
    if (!(host == host_ || (host.Loopback() && host_.Loopback()))) return false;
    if (port_ == 0) port_ = from.port;
    return from.port == port_;
  }

 private:
  net::UDPAddr host_;
  std::uint16_t port_;
};

// One UDP association: datagrams of the local application to frames on the
// stream and back. Buffers are made once per association.
class udpRelay {
 public:
  udpRelay(std::shared_ptr<net::UDPSocket> uc, std::shared_ptr<mux::Stream> st, udpClientFilter client)
      : uc(std::move(uc)), st(std::move(st)), client(client) {
    wbuf.resize(proxyUDPFrameMax);
  }

  void pumpBrowserToStream(const Context& ctx) {
    std::vector<std::uint8_t> buf(proxyUDPDataMax);
    while (!ctx.Done()) {
      net::UDPAddr from;
      auto n = uc->ReceiveFrom(ctx, buf.data(), buf.size(), from);
      if (!n.ok()) return;
      {
        std::lock_guard lk(mu);
        if (!client.Accept(from)) continue;  // not the association's client: dropped
        browser = from;
      }
      auto d = parseSocksUDPDatagram(std::span(buf.data(), *n));
      if (!d) continue;
      writeFrame(ctx, d->address, d->data);
    }
  }

  void pumpStreamToBrowser(const Context& ctx) {
    bufferedReader in(*st);
    auto scratch = std::make_unique<proxyUDPScratch>();
    std::vector<std::uint8_t> out(proxyUDPDatagramMax);
    while (!ctx.Done()) {
      if (Error e = readProxyUDPFrameInto(ctx, in, *scratch)) return;
      std::optional<net::UDPAddr> to;
      {
        std::lock_guard lk(mu);
        to = browser;
      }
      if (!to) continue;  // nowhere to send it until the application speaks
      out[0] = out[1] = out[2] = 0;
      std::memcpy(out.data() + 3, scratch->prefix.data(), scratch->prefixLen);
      std::memcpy(out.data() + 3 + scratch->prefixLen, scratch->payload.data(), scratch->payloadLen);
      (void)uc->SendTo(ctx, out.data(), 3 + scratch->prefixLen + scratch->payloadLen, *to);
    }
  }

 private:
  // One Write per frame, under wmu, so frames never interleave on the stream.
  void writeFrame(const Context& ctx, std::span<const std::uint8_t> address, std::span<const std::uint8_t> data) {
    std::lock_guard lk(wmu);
    const std::size_t n = putProxyUDPFrame(address, data, wbuf.data());
    if (n == 0) return;
    (void)st->Write(ctx, wbuf.data(), n);
  }

  const std::shared_ptr<net::UDPSocket> uc;
  const std::shared_ptr<mux::Stream> st;
  std::mutex wmu;
  std::vector<std::uint8_t> wbuf;
  std::mutex mu;
  udpClientFilter client;
  std::optional<net::UDPAddr> browser;
};

void socksUDPAssociate(const Context& ctx, const std::shared_ptr<mux::StreamMux>& mux,
                       const std::shared_ptr<net::TCPConn>& conn, const SocksRequest& req) {
  const udpClientFilter client(req, conn->RemoteAddr());
  auto uc = net::ListenUDP("127.0.0.1", 0);
  if (!uc.ok()) {
    (void)sendReply(*conn, socksRepFailure);
    (void)conn->Close();
    return;
  }
  auto st = mux->OpenStream(mux::kindProxyUDP, {});
  if (!st.ok()) {
    (void)sendReply(*conn, socksRepFailure);
    (void)conn->Close();
    (*uc)->Close();
    return;
  }
  if (sendReply(*conn, socksRepSucceeded, {127, 0, 0, 1}, (*uc)->Port())) {
    (void)conn->Close();
    (void)(*st)->Close();
    (*uc)->Close();
    return;
  }
  auto relay = std::make_shared<udpRelay>(*uc, *st, client);
  // The association lasts exactly as long as the control connection, and
  // no longer than the tunnel.
  auto [pumpCtx, pumpCancel] = base::WithCancel(ctx);
  std::thread up([relay, c = pumpCtx] { relay->pumpBrowserToStream(c); });
  std::thread down([relay, c = pumpCtx] { relay->pumpStreamToBrowser(c); });

  std::uint8_t sink[512];
  while (!conn->Read(mux->Done(), sink, sizeof sink).err) {
  }
  pumpCancel();
  (void)conn->Close();
  (void)(*st)->Close();
  (*uc)->Close();
  up.join();
  down.join();
}

void serveSocksConn(const Context& ctx, const std::shared_ptr<mux::StreamMux>& mux,
                    const std::shared_ptr<net::TCPConn>& conn) {
  auto req = socksHandshake(mux->Done(), *conn);
  if (!req.ok()) {
    (void)conn->Close();
    return;
  }
  switch (req->answer) {
    case SocksAnswer::Connect:
      socksConnect(mux, conn, req->target);
      return;
    case SocksAnswer::UDPAssociate:
      socksUDPAssociate(ctx, mux, conn, *req);
      return;
    case SocksAnswer::CommandNotSupported:
      (void)sendReply(*conn, socksRepCommandNotSupported);
      break;
    case SocksAnswer::AddressTypeNotSupported:
      (void)sendReply(*conn, socksRepAddressTypeNotSupported);
      break;
    default:
      break;
  }
  (void)conn->Close();
}

}  // namespace

Error RTCSession::Socks5(const Context& ctx, const std::string& listenAddr) {
  auto ln = net::ListenTCP(listenAddr);
  if (!ln.ok()) return Error::Wrap("client: socks5 listen " + listenAddr, ln.error());
  for (;;) {
    auto accepted = (*ln)->Accept(ctx);
    if (!accepted.ok()) {
      (*ln)->Close();
      if (ctx.Done()) return {};
      return Error::Wrap("client: socks5 accept", accepted.error());
    }
    base::StartDetached([ctx, m = mux, conn = *accepted] { serveSocksConn(ctx, m, conn); });
  }
}

}  // namespace tindrell::tunnel
