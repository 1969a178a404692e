#include "net/socket.hpp"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include <boost/asio.hpp>

#include "base/detached.hpp"
#include "base/hostport.hpp"

namespace tindrell::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::Context;
using base::Error;
using boost::system::error_code;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Every socket of the process runs on these threads; callers block on a
// condition until their operation completes. Never destroyed: copy tasks of
// forwarded connections may still be running while the process exits.
struct NetService {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  NetService() {
    for (int i = 0; i < 2; ++i) base::StartDetached([this] { io.run(); });
  }
};

asio::io_context& netIO() {
  static NetService* service = new NetService();
  return service->io;
}

// Handlers of one strand run one at a time, so a cancel or close posted to it never overlaps
// another handler of the same socket.
Strand newStrand() { return asio::make_strand(netIO()); }

struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  error_code ec;
  std::size_t n = 0;

  // Notifies under the lock: the waiter lives on its caller's stack and may
  // see `done` (after a spurious or cancelling wake) and return the moment
  // the lock is free, so nothing here may touch it after the unlock.
  void finish(error_code e, std::size_t k) {
    std::lock_guard lk(mu);
    ec = e;
    n = k;
    done = true;
    cv.notify_all();
  }
};

// interrupted tells only that ctx ended before the completion was seen; ec and n may still report
// an operation that succeeded in the meantime.
struct Outcome {
  error_code ec;
  std::size_t n = 0;
  bool interrupted = false;
};

// Starts an operation on the strand and waits for its completion. When ctx
// ends first, `cancel` runs on the strand and the (now aborted) completion is
// still waited for, so the waiter and everything the operation refers to can
// live on the caller's stack: nothing is allocated per operation here.
template <class Start, class Cancel>
Outcome await(const Context& ctx, const Strand& s, Start start, Cancel cancel) {
  Waiter w;
  Waiter* wp = &w;
  asio::post(s, [wp, start = std::move(start)]() mutable { start(wp); });
  std::unique_lock lk(w.mu);
  Outcome out;
  if (!w.cv.wait(lk, ctx.Token(), [&] { return w.done; })) {
    lk.unlock();
    asio::post(s, std::move(cancel));
    lk.lock();
    // This wait takes no token, so cancel must make the pending operation complete, or await never
    // returns. cancel is posted after start on the same strand, so it cannot run before the
    // operation was started.
    w.cv.wait(lk, [&] { return w.done; });
    out.interrupted = true;
  }
  out.ec = w.ec;
  out.n = w.n;
  return out;
}

// Runs fn on the strand and waits for it.
template <class Fn>
void onStrand(const Strand& s, Fn fn) {
  // Calling this, or await, from a handler on the same strand would block forever: the waiting
  // handler keeps the strand from running what it waits for.
  Waiter w;
  Waiter* wp = &w;
  asio::post(s, [wp, &fn] {
    fn();
    wp->finish({}, 0);
  });
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, [&] { return w.done; });
}

Error netError(const error_code& ec) { return Error::New(ec.message()); }

Error outcomeError(const Context& ctx, const Outcome& o) {
  // An abort is put down to the context only when the context did end. An abort caused by Close,
  // or a real failure such as a reset connection, keeps the socket's own message.
  if (o.interrupted && (o.ec == asio::error::operation_aborted || !o.ec)) {
    if (Error e = ctx.Err()) return e;
  }
  return netError(o.ec);
}

UDPAddr fromEndpoint(const udp::endpoint& ep) {
  UDPAddr a;
  a.port = ep.port();
  if (ep.address().is_v4()) {
    // An IPv4 address takes the first four bytes of ip, which is where toEndpoint and Loopback
    // look for it.
    const auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.v6 = true;
    a.ip = ep.address().to_v6().to_bytes();
  }
  return a;
}

udp::endpoint toEndpoint(const UDPAddr& a) {
  if (a.v6) return {asio::ip::address_v6(a.ip), a.port};
  return {asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
}

base::Result<asio::ip::address> resolveOne(const std::string& host) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return addr;
  // A name is looked up on the calling thread, with no context to end the wait, and only the first
  // address found is used.
  tcp::resolver resolver(netIO());
  auto results = resolver.resolve(host, "", ec);
  if (ec) return netError(ec);
  if (results.empty()) return Error::New("no address for " + base::Quote(host));
  return results.begin()->endpoint().address();
}

}  // namespace

// ---- TCP ---------------------------------------------------------------------

// A read or write that the socket can take at once is made on the caller's
// thread: going through the network threads costs two thread hops per call,
// which on a busy forward was most of the time a 16 KiB copy took. Only when
// the socket would block does the call wait there.
struct TCPConn::Impl {
  Strand s;
  tcp::socket sock;
  // Held shared by a call made on the caller's thread, exclusively (on the
  // strand) by a close, so the descriptor is not closed under such a call.
  // Never held across a wait: those calls do not block.
  std::shared_mutex live;
  bool direct = false;  // the socket is connected and in non-blocking mode
  explicit Impl(Strand st) : s(st), sock(s) {}
  Impl(Strand st, tcp::socket&& so) : s(st), sock(std::move(so)) {}

  // Before the connection is handed out, while nothing else uses it. With
  // user non-blocking mode set, asio's own operations leave the socket's
  // state alone, so the calls made beside them only read it.
  void connected() {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.non_blocking(true, ec);
    direct = !ec;
  }

  void close(error_code& ec) {
    std::unique_lock lk(live);
    direct = false;
    if (sock.is_open()) sock.close(ec);
  }

  static bool wouldBlock(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }
};

TCPConn::TCPConn(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
TCPConn::~TCPConn() {
  if (impl) onStrand(impl->s, [this] {
      error_code ec;
      impl->close(ec);
    });
}

mux::IoResult TCPConn::Read(const Context& ctx, std::uint8_t* p, std::size_t n) {
  if (n == 0) return {0, {}};
  Impl* im = impl.get();
  // An ended context fails the call even when the socket could take it: a
  // copy loop whose tunnel ended must not go on while data keeps coming.
  if (ctx.Done()) return {0, ctx.Err()};
  {
    std::shared_lock lk(im->live);
    if (im->direct) {
      error_code ec;
      const std::size_t k = im->sock.read_some(asio::buffer(p, n), ec);
      if (!ec) return {k, {}};
      if (ec == asio::error::eof) return {0, mux::kEOF};
      if (!Impl::wouldBlock(ec)) return {0, netError(ec)};
    }
  }
  Outcome o = await(
      ctx, im->s,
      [im, p, n](Waiter* w) {
        im->sock.async_read_some(asio::buffer(p, n), [w](error_code ec, std::size_t k) { w->finish(ec, k); });
      },
      [im] {
        error_code ec;
        im->sock.cancel(ec);
      });
  if (!o.ec) return {o.n, {}};
  if (o.ec == asio::error::eof) return {o.n, mux::kEOF};
  return {o.n, outcomeError(ctx, o)};
}

mux::IoResult TCPConn::Write(const Context& ctx, const std::uint8_t* p, std::size_t n) {
  Impl* im = impl.get();
  if (ctx.Done()) return {0, ctx.Err()};
  std::size_t done = 0;
  {
    std::shared_lock lk(im->live);
    while (im->direct && done < n) {
      error_code ec;
      done += im->sock.write_some(asio::buffer(p + done, n - done), ec);
      if (Impl::wouldBlock(ec)) break;
      if (ec) return {done, netError(ec)};
    }
  }
  if (done == n) return {n, {}};
  p += done;
  n -= done;
  Outcome o = await(
      ctx, im->s,
      [im, p, n](Waiter* w) {
        asio::async_write(im->sock, asio::buffer(p, n), [w](error_code ec, std::size_t k) { w->finish(ec, k); });
      },
      [im] {
        error_code ec;
        im->sock.cancel(ec);
      });
  if (!o.ec) return {done + o.n, {}};
  return {done + o.n, outcomeError(ctx, o)};
}

Error TCPConn::CloseWrite() {
  error_code ec;
  onStrand(impl->s, [&] { impl->sock.shutdown(tcp::socket::shutdown_send, ec); });
  return ec ? netError(ec) : Error();
}

Error TCPConn::Close() {
  error_code ec;
  onStrand(impl->s, [&] { impl->close(ec); });
  return ec ? netError(ec) : Error();
}

UDPAddr TCPConn::RemoteAddr() const {
  UDPAddr a;
  onStrand(impl->s, [&] {
    error_code ec;
    const auto ep = impl->sock.remote_endpoint(ec);
    if (ec) return;
    a = fromEndpoint(udp::endpoint(ep.address(), ep.port()));
  });
  return a;
}

// An IPv4 address counts when its first byte is 127. An IPv6 one counts when it is all zero but
// for a final 1, or when it is IPv4-mapped, with ten zero bytes and two of 0xff, and byte 12 is
// 127.
bool UDPAddr::Loopback() const {
  if (!v6) return ip[0] == 127;
  static constexpr std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), one, 16) == 0 || (std::memcmp(ip.data(), mapped, 12) == 0 && ip[12] == 127);
}

std::uint16_t TCPConn::LocalPort() const {
  error_code ec;
  auto ep = impl->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

struct TCPListener::Impl {
  Strand s;
  tcp::acceptor acc;
  explicit Impl(Strand st) : s(st), acc(s) {}
};

TCPListener::TCPListener(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
TCPListener::~TCPListener() { Close(); }

base::Result<std::shared_ptr<TCPConn>> TCPListener::Accept(const Context& ctx) {
  Impl* im = impl.get();
  auto connStrand = newStrand();
  std::optional<tcp::socket> accepted;
  auto* slot = &accepted;
  Outcome o = await(
      ctx, im->s,
      [im, connStrand, slot](Waiter* w) {
        if (!im->acc.is_open()) {
          w->finish(asio::error::bad_descriptor, 0);
          return;
        }
        im->acc.async_accept(connStrand, [w, slot](error_code ec, tcp::socket so) {
          if (!ec) slot->emplace(std::move(so));
          w->finish(ec, 0);
        });
      },
      [im] {
        error_code ec;
        im->acc.cancel(ec);
      });
  if (o.ec || !*slot) {
    if (!o.ec && *slot == std::nullopt) return Error::New("accept: no connection");
    return outcomeError(ctx, o);
  }
  auto conn = std::make_unique<TCPConn::Impl>(connStrand, std::move(**slot));
  conn->connected();
  return std::make_shared<TCPConn>(std::move(conn));
}

std::uint16_t TCPListener::Port() const {
  error_code ec;
  auto ep = impl->acc.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void TCPListener::Close() {
  if (!impl) return;
  onStrand(impl->s, [this] {
    error_code ec;
    if (impl->acc.is_open()) impl->acc.close(ec);
  });
}

base::Result<std::shared_ptr<TCPListener>> ListenTCP(const std::string& address) {
  auto hp = base::SplitHostPort(address, base::PortZero::allowed);
  if (!hp.ok()) return hp.error();
  auto addr = resolveOne(hp->host);
  if (!addr.ok()) return addr.error();
  auto im = std::make_unique<TCPListener::Impl>(newStrand());
  const tcp::endpoint ep(*addr, hp->port);
  error_code ec;
  im->acc.open(ep.protocol(), ec);
#ifndef _WIN32
  // Lets a listener come back on its port while old connections linger in
  // TIME_WAIT. (On Windows the same option would let others share the port.)
  if (!ec) im->acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) im->acc.bind(ep, ec);
  if (!ec) im->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return netError(ec);
  return std::make_shared<TCPListener>(std::move(im));
}

base::Result<std::shared_ptr<TCPConn>> DialTCP(const Context& ctx, const std::string& host, std::uint16_t port) {
  auto im = std::make_unique<TCPConn::Impl>(newStrand());
  TCPConn::Impl* p = im.get();
  auto resolver = std::make_shared<tcp::resolver>(p->s);
  tcp::resolver::results_type resolved;
  auto* results = &resolved;
  Outcome o = await(
      ctx, p->s,
      [resolver, results, host, port](Waiter* w) {
        resolver->async_resolve(host, std::to_string(port),
                                [w, results](error_code ec, tcp::resolver::results_type r) {
                                  *results = std::move(r);
                                  w->finish(ec, 0);
                                });
      },
      [resolver] { resolver->cancel(); });
  if (o.ec) return outcomeError(ctx, o);
  o = await(
      ctx, p->s,
      [p, results](Waiter* w) {
        asio::async_connect(p->sock, *results, [w](error_code ec, const tcp::endpoint&) { w->finish(ec, 0); });
      },
      [p] {
        error_code ec;
        p->sock.close(ec);
      });
  if (o.ec) return outcomeError(ctx, o);
  p->connected();
  return std::make_shared<TCPConn>(std::move(im));
}

// ---- UDP ---------------------------------------------------------------------

struct UDPSocket::Impl {
  Strand s;
  udp::socket sock;
  explicit Impl(Strand st) : s(st), sock(s) {}
};

UDPSocket::UDPSocket(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
UDPSocket::~UDPSocket() { Close(); }

base::Result<std::size_t> UDPSocket::ReceiveFrom(const Context& ctx, std::uint8_t* p, std::size_t n, UDPAddr& from) {
  Impl* im = impl.get();
  udp::endpoint from_ep;
  udp::endpoint* sender = &from_ep;
  Outcome o = await(
      ctx, im->s,
      [im, p, n, sender](Waiter* w) {
        if (!im->sock.is_open()) {
          w->finish(asio::error::bad_descriptor, 0);
          return;
        }
        im->sock.async_receive_from(asio::buffer(p, n), *sender,
                                    [w](error_code ec, std::size_t k) { w->finish(ec, k); });
      },
      [im] {
        error_code ec;
        im->sock.cancel(ec);
      });
  if (o.ec) return outcomeError(ctx, o);
  // Set only on success, so after an error the caller's address is unchanged.
  from = fromEndpoint(*sender);
  return o.n;
}

Error UDPSocket::SendTo(const Context& ctx, const std::uint8_t* p, std::size_t n, const UDPAddr& to) {
  Impl* im = impl.get();
  const auto dest = toEndpoint(to);
  Outcome o = await(
      ctx, im->s,
      [im, p, n, dest](Waiter* w) {
        if (!im->sock.is_open()) {
          w->finish(asio::error::bad_descriptor, 0);
          return;
        }
        im->sock.async_send_to(asio::buffer(p, n), dest, [w](error_code ec, std::size_t k) { w->finish(ec, k); });
      },
      [im] {
        error_code ec;
        im->sock.cancel(ec);
      });
  return o.ec ? outcomeError(ctx, o) : Error();
}

std::uint16_t UDPSocket::Port() const {
  error_code ec;
  auto ep = impl->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void UDPSocket::Close() {
  if (!impl) return;
  onStrand(impl->s, [this] {
    error_code ec;
    if (impl->sock.is_open()) impl->sock.close(ec);
  });
}

base::Result<std::shared_ptr<UDPSocket>> ListenUDP(const std::string& host, std::uint16_t port) {
  auto addr = resolveOne(host);
  if (!addr.ok()) return addr.error();
  auto im = std::make_unique<UDPSocket::Impl>(newStrand());
  // The family of the resolved address decides between an IPv4 and an IPv6 socket. With port 0 the
  // system picks a port, which Port then returns.
  const udp::endpoint ep(*addr, port);
  error_code ec;
  im->sock.open(ep.protocol(), ec);
  if (!ec) im->sock.bind(ep, ec);
  if (ec) return netError(ec);
  return std::make_shared<UDPSocket>(std::move(im));
}

}  // namespace tindrell::net
